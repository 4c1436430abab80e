# Peer text made safe for the XML Kestrom writes, and the nesting bound of what it parses.
kestrom_gtest(common_xml_text_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/XmlTextTest.cpp
  LIBS kestrom_common)
