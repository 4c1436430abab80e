# Conditional access and the service information: key periods and windows, the image builder.
kestrom_gtest(brenmoor_ca_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaKeyScheduleTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigImageTest.cpp
  LIBS kestrom_brenmoor_ca)

# The image over a real database, read back by the independent decoder (test_ca_sig_image.py,
# run with the broker's Python tests).
add_executable(brenmoor_sig_driver ${CMAKE_CURRENT_LIST_DIR}/SigImageDriver.cpp)
target_link_libraries(brenmoor_sig_driver PRIVATE kestrom_options kestrom_brenmoor_ca)
set_target_properties(brenmoor_sig_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/brenmoor)

# The manager thread with real queues, frame numbers on UDP and a generator on a socket pair.
kestrom_gtest(brenmoor_ca_thread_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaManagerThreadTest.cpp
  LIBS kestrom_brenmoor)
