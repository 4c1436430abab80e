// Helpers shared by the XML document tests.
#pragma once

#include "XmlDocument.h"

#include <string>

// The tree under the document's first element, read through navigation only:
// name, {attributes in order}, "data" of a leaf, [children].
std::string DumpTree(CXmlDocument& doc);

// Parses the document's text anew and compares every element's offsets and links with the
// records the document holds; the empty text when they agree, else where they differ.
std::string CompareWithReparse(const CXmlDocument& doc);
