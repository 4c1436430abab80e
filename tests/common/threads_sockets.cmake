# Worker thread base, TCP socket and envelope framing, the start's look at held ports, over real
# sockets on 127.0.0.1.
kestrom_gtest(common_threads_sockets_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BasicThreadClassTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CoreSocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PendingConnectionsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SonavexEnvelopeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StartRefusalTest.cpp
  LIBS kestrom_common)
