# Request-to-response time and CPU of the mux thread at full load, with real data pipes fed by clients.
kestrom_benchmark(corvane_mux_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MuxBench.cpp LIBS kestrom_corvane_pipes)
