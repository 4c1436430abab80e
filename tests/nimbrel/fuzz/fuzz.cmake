kestrom_fuzz(nimbrel_log_datagram_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogDatagramFuzz.cpp
  LIBS kestrom_nimbrel MAX_LEN 20000)
