# The logging service: datagram and line, queue, configuration file, writer and housekeeping.
kestrom_gtest(nimbrel_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/LogDatagramTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DataPipeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoggerCfgFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogFileThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileManagerThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogFolderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogMsgThreadTest.cpp
  LIBS kestrom_nimbrel)

# The program itself against the real logger client and a Python peer.
kestrom_pytest(nimbrel_service PATH ${CMAKE_CURRENT_LIST_DIR}/test_nimbrel.py)
