# Error records and vector operations of the encoder core.
kestrom_gtest(encoder_core_basics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorRecordTest.cpp ${CMAKE_CURRENT_LIST_DIR}/VectorOpsTest.cpp
  LIBS kestrom_encoder_core)
# The error module's printing and aborting routines (a library of their own that the encoder does
# not link).
kestrom_gtest(encoder_core_error_handler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorHandlerTest.cpp
  LIBS kestrom_encoder_errorhnd)
