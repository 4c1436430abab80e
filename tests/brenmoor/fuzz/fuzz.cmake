kestrom_fuzz(brenmoor_envelope_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnvelopeReaderFuzz.cpp
  LIBS kestrom_brenmoor DICT ../../common/fuzz/envelope.dict MAX_LEN 8192)
kestrom_fuzz(brenmoor_session_message_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMessageFuzz.cpp
  LIBS kestrom_brenmoor DICT session.dict MAX_LEN 4096)
kestrom_fuzz(brenmoor_frame_number_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameNumberFuzz.cpp
  LIBS kestrom_brenmoor_ca MAX_LEN 4096)
