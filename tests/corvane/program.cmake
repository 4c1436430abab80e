# The corvane program end to end: fake Administrator and broker peers, the simulated Tarvex.
foreach(group data startup control listener)
  kestrom_pytest(corvane_program_${group} PATH ${CMAKE_CURRENT_LIST_DIR}/test_corvane_${group}.py)
endforeach()

kestrom_gtest(corvane_pipes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipesTest.cpp LIBS kestrom_corvane_pipes)
