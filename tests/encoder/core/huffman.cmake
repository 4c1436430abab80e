# Huffman coding, section selection, static side information and the data stream element.
# The decoder of HuffmanTestDecoder.cpp reads the standard's table files from KESTROM_TABLES_DIR
# (../shared/tables beside the source tree unless named); its tests fail when they are absent.
kestrom_gtest(encoder_core_huffman_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HuffmanTestDecoder.cpp ${CMAKE_CURRENT_LIST_DIR}/HuffmanCoderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SectionDataTest.cpp ${CMAKE_CURRENT_LIST_DIR}/StaticBitsTest.cpp
  LIBS kestrom_encoder_core)
