// Building the procedures' XML answers.
#pragma once

#include <pugixml.hpp>

#include <string>

namespace XmlAnswer
{
// The element's text in one line, without declaration.
std::string Text(const pugi::xml_node& node);
// "<Fault><faultcode>code</faultcode><faultstring>text</faultstring></Fault>"
std::string Fault(const std::string& text, int code = -1);
// "<Delete id="id">ok</Delete>": what a procedure that deleted one row answers.
std::string Deleted(int id);
// Parses a document argument; false when it is not well formed.
bool Parse(pugi::xml_document& doc, const std::string& text);
// Child element text, trimmed of nothing (values are taken as given).
std::string ChildText(const pugi::xml_node& node, const char* name);
bool HasChild(const pugi::xml_node& node, const char* name);
// Decimal integer; false when the text is not one.
bool ToInt(const std::string& text, int64_t& value);
} // namespace XmlAnswer
