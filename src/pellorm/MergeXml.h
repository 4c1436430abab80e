// Reading the procedures' answers and the file in the merge and save steps.
#pragma once

#include "ProductDatabase.h"

#include <pugixml.hpp>

#include <cstdio>
#include <string>

namespace MergeXml
{
// Runs a procedure's answer into doc; false when the call itself failed.
inline bool Answer(const CProcAnswer& answer, pugi::xml_document& doc)
{
    doc.reset();
    if (answer.status < 0)
        return false;
    if (!answer.xml.empty())
        doc.load_string(answer.xml.c_str());
    return true;
}

// Parses a user-configuration file's text as one whole document; false, with what is wrong in
// why, for a text that is cut short or malformed anywhere (nothing of it may be merged then).
inline bool ParseWhole(const std::string& text, pugi::xml_document& doc, std::string& why)
{
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed)
    {
        why = std::string("the file is not one whole XML document (") + parsed.description() +
              " near character " + std::to_string(parsed.offset) + ")";
        return false;
    }
    if (!doc.document_element())
    {
        why = "the file holds no element";
        return false;
    }
    return true;
}

// The first element of that name in the answer, the answer's own element included.
inline pugi::xml_node Find(const pugi::xml_node& doc, const char* name)
{
    pugi::xml_node root = doc.type() == pugi::node_document ? doc.first_child() : doc;
    for (pugi::xml_node n = root; n; n = n.next_sibling())
    {
        if (std::string(n.name()) == name)
            return n;
        if (pugi::xml_node inner =
                n.find_node([&](pugi::xml_node x) { return std::string(x.name()) == name; }))
            return inner;
    }
    return {};
}

inline std::string FaultString(const pugi::xml_document& doc)
{
    pugi::xml_node f = Find(doc, "faultstring");
    return f ? f.text().get() : std::string();
}

inline bool HasFaultString(const pugi::xml_document& doc)
{
    return static_cast<bool>(Find(doc, "faultstring"));
}

inline std::string Text(const pugi::xml_node& node)
{
    std::string out;
    struct Writer : pugi::xml_writer
    {
        std::string* out;
        void write(const void* data, size_t size) override
        {
            out->append(static_cast<const char*>(data), size);
        }
    } writer;
    writer.out = &out;
    node.print(writer, "", pugi::format_raw);
    return out;
}

inline std::string Format(const char* format, const std::string& a, const std::string& b = {},
                          const std::string& c = {})
{
    std::string out(std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str()) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str(), c.c_str());
    out.pop_back();
    return out;
}

inline bool ToInt(const std::string& text, int& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < -2147483647L || v > 2147483647L)
        return false;
    value = static_cast<int>(v);
    return true;
}
} // namespace MergeXml
