# The frame link and the mux thread: unit tests, and runs against the simulated Tarvex on 127.0.0.1.
kestrom_gtest(corvane_mux_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/MuxConfigTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MuxLinkTest.cpp
  LIBS kestrom_corvane_mux)
