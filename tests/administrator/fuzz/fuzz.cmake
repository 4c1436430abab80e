kestrom_fuzz(administrator_command_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdminCommandFuzz.cpp
  LIBS kestrom_administrator DICT commands.dict MAX_LEN 2048)
kestrom_fuzz(administrator_command_link_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLinkFuzz.cpp
  LIBS kestrom_administrator MAX_LEN 2048)
kestrom_fuzz(administrator_control_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlAnswerFuzz.cpp
  LIBS kestrom_administrator MAX_LEN 6000)
