# Request-to-response time of the mux thread at full load.
kestrom_benchmark(corvane_mux_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MuxBench.cpp LIBS kestrom_corvane_mux)
