# Audio header writer, default bandwidth and random generator of the encoder core.
kestrom_gtest(encoder_core_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioHeaderTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CoreBandwidthTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RandomGeneratorTest.cpp
  LIBS kestrom_encoder_core)
