# Huffman coding, section selection, static side information and the data stream element.
# The decoder of HuffmanTestDecoder.cpp reads the standard's table files from ../shared/tables
# beside the source tree; its tests skip when that folder is absent.
kestrom_gtest(encoder_core_huffman_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HuffmanTestDecoder.cpp ${CMAKE_CURRENT_LIST_DIR}/HuffmanCoderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SectionDataTest.cpp ${CMAKE_CURRENT_LIST_DIR}/StaticBitsTest.cpp
  LIBS kestrom_encoder_core)
