# The core coder end to end; Debian's faad and ffmpeg decode what it writes.
kestrom_gtest(encoder_core_coder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoreCoderTest.cpp
  LIBS kestrom_encoder_core)
