# Logger client, log datagram, UDP socket, version texts and log redaction.
kestrom_gtest(common_logger_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/UDPSocketTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/IpcMsgTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoggerTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ComponentVersionTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LogRedactTest.cpp
  LIBS kestrom_common)

# Driven by the Python checker of the log datagram; not installed.
add_executable(kestrom_log_probe ${CMAKE_CURRENT_SOURCE_DIR}/LogProbe.cpp)
target_link_libraries(kestrom_log_probe PRIVATE kestrom_options kestrom_common)
kestrom_pytest(common_log_datagram PATH ${CMAKE_CURRENT_SOURCE_DIR}/test_log_datagram.py)
