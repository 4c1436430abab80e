# Transform and psychoacoustic analysis of the core coder.
kestrom_gtest(encoder_core_psy_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MdctTest.cpp
  LIBS kestrom_encoder_core)
