// The parameters of one administration command: attributes, child element texts and the command
// element's own XML. A missing or unconvertible parameter raises CAdminParseFault, which ends the
// command with the COM Error answer.
#pragma once

#include "AdminCommands.h"

#include <pugixml.hpp>

#include <stdexcept>
#include <string>

class CAdminParseFault : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class CAdminCommands::CCommand
{
public:
    explicit CCommand(const pugi::xml_node& node) : m_node(node), m_name(node.name()) {}

    const std::string& Name() const { return m_name; }
    std::string Attrib(const char* name) const;
    int IntAttrib(const char* name) const;
    // The text of a child element (all its text, as the DOM's text property gives it).
    std::string ChildText(const char* name) const;
    int ChildInt(const char* name) const;
    // The command element as the parser writes it, without indentation.
    std::string Xml() const;

    // Decimal text to a 32-bit number: blanks around, an optional sign, digits; false otherwise.
    static bool ToInt(const std::string& text, int& value);

private:
    int Convert(const std::string& text, const char* what, const char* name) const;

    pugi::xml_node m_node;
    std::string m_name;
};
