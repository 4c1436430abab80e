/*
 * Builds small XML answers with pugixml and reads values out of XML arguments. The builders fill a
 * temporary document and print one element of it through Text.
 */
#include "XmlAnswer.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace XmlAnswer
{
std::string Text(const pugi::xml_node& node)
{
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::string Fault(const std::string& text, int code)
{
    pugi::xml_document doc;
    auto fault = doc.append_child("Fault");
    fault.append_child("faultcode").text().set(code);
    fault.append_child("faultstring").text().set(text.c_str());
    return Text(fault);
}

std::string Deleted(int id)
{
    pugi::xml_document doc;
    auto e = doc.append_child("Delete");
    e.append_attribute("id").set_value(id);
    e.text().set("ok");
    return Text(e);
}

bool Parse(pugi::xml_document& doc, const std::string& text)
{
    // load_buffer copies the text, so doc does not depend on it afterwards.
    return doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8) &&
           doc.document_element();
}

std::string ChildText(const pugi::xml_node& node, const char* name)
{
    // A missing child gives an empty string, as an empty one does; HasChild tells them apart.
    return node.child(name).text().get();
}

bool HasChild(const pugi::xml_node& node, const char* name)
{
    return static_cast<bool>(node.child(name));
}

bool ToInt(const std::string& text, int64_t& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Trailing characters and values beyond 32 bits are refused, leaving value unchanged: "12x"
    // and "2147483648" fail, while " 12" gives 12 because strtoll skips leading blanks.
    if (errno || !end || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = v;
    return true;
}
} // namespace XmlAnswer
