# Quantiser kernels, scalefactor estimation, rate control and the bit budget of the core coder, and
# whole frames from the analysis to counted bits.
kestrom_gtest(encoder_core_quant_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuantizerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ScfEstimationTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ThresholdAdjustTest.cpp ${CMAKE_CURRENT_LIST_DIR}/BitBudgetTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StereoPreProcessingTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CoreQuantizerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MidSideTest.cpp
  LIBS kestrom_encoder_core)
