# The committed Huffman tables are what the generator makes of the standard's table files.
kestrom_pytest(encoder_core_gen_huffman PATH ${CMAKE_CURRENT_LIST_DIR}/test_gen_huffman.py)
