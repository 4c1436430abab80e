# Per-frame cost of the SBR encoder.
kestrom_benchmark(encoder_sbr_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SbrBench.cpp LIBS kestrom_encoder_sbr kestrom_encoder_core)
