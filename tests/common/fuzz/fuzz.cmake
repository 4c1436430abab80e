kestrom_fuzz(common_envelope_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnvelopeFuzz.cpp
  LIBS kestrom_common PkgConfig::PUGIXML DICT envelope.dict MAX_LEN 8192)
kestrom_fuzz(common_ipc_msg_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/IpcMsgFuzz.cpp
  LIBS kestrom_common MAX_LEN 1024)
