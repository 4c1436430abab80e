kestrom_fuzz(xmldb_document_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/XmlDocumentFuzz.cpp
  LIBS kestrom_xmldb DICT xml.dict MAX_LEN 8192)
