kestrom_fuzz(corvane_frame_link_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameLinkFuzz.cpp
  LIBS kestrom_corvane_mux MAX_LEN 600)
kestrom_fuzz(corvane_pipe_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipeRequestFuzz.cpp
  LIBS kestrom_corvane_pipes DICT pipes.dict MAX_LEN 1024)
kestrom_fuzz(corvane_get_data_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/GetDataFuzz.cpp
  LIBS kestrom_corvane_pipes DICT pipes.dict MAX_LEN 4096)
kestrom_fuzz(corvane_frame_link_stream_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameLinkStreamFuzz.cpp
  LIBS kestrom_corvane_mux MAX_LEN 2048)
