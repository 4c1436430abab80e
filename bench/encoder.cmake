kestrom_benchmark(encoder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncoderBench.cpp LIBS kestrom_encoder)
