# Bit buffer, bit-region CRC writer and frame CRC of the encoder core.
kestrom_gtest(encoder_core_bits_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BitBufferTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CrcTest.cpp
  LIBS kestrom_encoder_core)
