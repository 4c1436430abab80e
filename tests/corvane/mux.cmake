# The frame link and the mux thread: unit tests, and runs against the simulated Tarvex on 127.0.0.1.
kestrom_gtest(corvane_mux_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/MuxConfigTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MuxLinkTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MuxFaultTest.cpp
  LIBS kestrom_corvane_mux)

# tarvex-sim's own checks (an explicit file, so the folder's other Python run does not take them up).
kestrom_pytest(corvane_tarvex_sim_checks PATH ${CMAKE_CURRENT_SOURCE_DIR}/tarvex_sim_checks.py)
