# Transform and psychoacoustic analysis of the core coder.
kestrom_gtest(encoder_core_psy_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MdctTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PsyEnergyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BlockSwitchingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MsStereoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BandwidthControlTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TnsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PsyGroupingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PsyConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PsyStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PsyFrameTest.cpp
  LIBS kestrom_encoder_core)

# The committed generated tables agree with their generators.
kestrom_pytest(encoder_core_psy_tables PATH ${CMAKE_CURRENT_LIST_DIR}/psy_tables)
