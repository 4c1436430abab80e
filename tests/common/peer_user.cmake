# The user behind a local peer's connection, asked of the kernel, with peers of other users.
kestrom_gtest(common_peer_user_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerUserTest.cpp LIBS kestrom_common)
