# Error records and vector operations of the encoder core.
kestrom_gtest(encoder_core_basics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorRecordTest.cpp ${CMAKE_CURRENT_LIST_DIR}/VectorOpsTest.cpp
  LIBS kestrom_encoder_core)
