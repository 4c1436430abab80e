/*
 * Reads the parameters of a command element strictly, so that a handler gets a usable value or an
 * exception. Text comes from an attribute or is gathered from a child element, and the integer
 * readers send it through one conversion whose fault names the parameter. The element is a handle
 * into the parsed document, which must therefore outlive the CCommand.
 */
#include "AdminCommandParams.h"
#include "PlainText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace
{
// Longest part of a bad value quoted in a fault: 65 characters show as the first 64 and "...".
constexpr size_t kShownValue = 64;

// Joins text and CDATA in document order, going down into nested elements: "a", an element holding
// "b", then "c" give "abc". It recurses once per level, so its depth relies on the nesting check
// in ParseMessage.
void CollectText(const pugi::xml_node& node, std::string& out)
{
    for (pugi::xml_node child : node.children())
    {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            CollectText(child, out);
    }
}
} // namespace

bool CAdminCommands::CCommand::ToInt(const std::string& text, int& value)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    std::string digits = text.substr(begin, end - begin);
    size_t first = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
    // Refuses empty or blank text and a lone sign.
    if (digits.size() == first)
        return false;
    for (size_t i = first; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    // strtoll leaves errno alone on success, so an old ERANGE would look like a failure. Twenty
    // nines are caught by ERANGE, 2147483648 by the INT_MAX test; in both cases value stays
    // unchanged.
    errno = 0;
    const long long number = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

int CAdminCommands::CCommand::Convert(const std::string& text, const char* what, const char* name) const
{
    int value = 0;
    if (!ToInt(text, value))
        throw CAdminParseFault("Type mismatch: " + std::string(what) + " " + name + " of " + m_name +
                               " is \"" + text.substr(0, kShownValue) +
                               (text.size() > kShownValue ? "..." : "") + "\", not a decimal number");
    return value;
}

std::string CAdminCommands::CCommand::Attrib(const char* name) const
{
    const pugi::xml_attribute attribute = m_node.attribute(name);
    // Tests for presence, not content: an empty attribute is returned as an empty string.
    if (!attribute)
        throw CAdminParseFault("attribute " + std::string(name) + " of " + m_name + " is missing");
    return attribute.value();
}

int CAdminCommands::CCommand::IntAttrib(const char* name) const
{
    return Convert(Attrib(name), "attribute", name);
}

std::string CAdminCommands::CCommand::ChildText(const char* name) const
{
    const pugi::xml_node child = m_node.child(name);
    if (!child)
        throw CAdminParseFault("element " + std::string(name) + " of " + m_name + " is missing");
    std::string text;
    CollectText(child, text);
    return text;
}

int CAdminCommands::CCommand::ChildInt(const char* name) const
{
    return Convert(ChildText(name), "element", name);
}

std::string CAdminCommands::CCommand::Xml() const
{
    std::ostringstream out;
    m_node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}
