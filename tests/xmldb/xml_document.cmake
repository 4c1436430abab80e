# The XML document class: parsing, navigation, editing, the re-parse invariant of edits, and a
# comparison with pugixml on well-formed documents (pugixml is used by this test only).
kestrom_gtest(xmldb_document_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentTestUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentParseTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentEditTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentInvariantTest.cpp
  LIBS kestrom_xmldb)
kestrom_gtest(xmldb_document_pugixml_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentTestUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentPugiTest.cpp
  LIBS kestrom_xmldb PkgConfig::PUGIXML)
