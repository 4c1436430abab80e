# Log records per second through the logging service on loopback, and where records start to be lost.
add_executable(nimbrel_bench ${CMAKE_CURRENT_SOURCE_DIR}/NimbrelBench.cpp)
target_link_libraries(nimbrel_bench PRIVATE kestrom_options kestrom_nimbrel)
set_target_properties(nimbrel_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
