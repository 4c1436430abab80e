// Helpers shared by the procedure sources.
#pragma once

#include "ProductDatabase.h"
#include "XmlAnswer.h"

#include <pugixml.hpp>

namespace Proc
{
inline CProcAnswer Answer(const pugi::xml_node& node)
{
    return {DB_S_OK, XmlAnswer::Text(node)};
}
inline CProcAnswer Refuse(const std::string& text)
{
    return {DB_S_OK, XmlAnswer::Fault(text)};
}
inline CProcAnswer Failed(DbStatus status)
{
    return {status, {}};
}

// Runs a body that fills the answer's XML in one transaction; a failure leaves no XML, a refusal
// rolls back.
template <class Body> CProcAnswer InTransaction(CDbConnection& db, Body body)
{
    CProcAnswer answer;
    answer.status = db.Transaction([&](CDbBackend& b) { return body(b, answer.xml); });
    if (answer.status < 0)
        answer.xml.clear();
    return answer;
}

// Channels are named "P<number>" wherever they are shown.
inline std::string ChannelName(const std::string& number)
{
    std::string name = "P";
    name += number;
    return name;
}

inline int Int(const std::optional<std::string>& cell)
{
    return static_cast<int>(DbInt(cell));
}

// Adds an attribute only when the value is not empty (the file format omits empty values).
inline void AttrIf(pugi::xml_node node, const char* name, const std::string& value)
{
    if (!value.empty())
        node.append_attribute(name).set_value(value.c_str());
}

inline void Child(pugi::xml_node node, const char* name, const std::string& text)
{
    node.append_child(name).text().set(text.c_str());
}
} // namespace Proc
