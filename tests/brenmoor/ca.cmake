# Conditional access and the service information: key periods and windows, the image builder.
kestrom_gtest(brenmoor_ca_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaKeyScheduleTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigImageTest.cpp
  LIBS kestrom_brenmoor_ca)
