# The cost of the peer-user check per accepted connection with many sockets on the host.
add_executable(peer_user_bench ${CMAKE_CURRENT_SOURCE_DIR}/PeerUserBench.cpp)
target_link_libraries(peer_user_bench PRIVATE kestrom_options kestrom_common)
set_target_properties(peer_user_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
