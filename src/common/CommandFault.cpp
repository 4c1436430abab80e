/*
 * Builds the XML Fault that answers an unusable command and finds the words for what is wrong with
 * its text. The Fault is put together with pugixml, so the reason is escaped on output, and the
 * answer only wraps it. An enveloped message is first checked for nesting, then parsed whole, and
 * on a fault parsed again from its command's start.
 */
#include "CommandFault.h"

#include "XmlText.h"

#include <pugixml.hpp>

#include <sstream>

std::string CommandFault(std::string_view why)
{
    pugi::xml_document doc;
    pugi::xml_node fault = doc.append_child("Fault");
    fault.append_child("faultcode").text().set("-1");
    // pugixml escapes markup characters but does not repair bytes that are not valid UTF-8, so
    // XmlSafeText has to run first.
    fault.append_child("faultstring").text().set(XmlSafeText("COM Error:" + std::string(why)).c_str());
    std::ostringstream out;
    // Raw and without declaration, because CommandFaultAnswer puts this text in the middle of
    // another element.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::string CommandFaultAnswer(std::string_view why)
{
    return "<admin:CommandResponse xmlns:admin=\"urn:admin\">" + CommandFault(why) + "</admin:CommandResponse>";
}

std::string CommandTooLongText()
{
    return "command longer than " + std::to_string(COMMAND_MAX_BYTES) + " bytes";
}

std::string CommandTooDeepText()
{
    return "command nested deeper than " + std::to_string(XML_MAX_DEPTH) + " levels";
}

namespace
{
pugi::xml_parse_result Parse(std::string_view text)
{
    pugi::xml_document dom;
    return dom.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
}

std::string ParseFaultText(const pugi::xml_parse_result& loaded)
{
    return XmlParseFaultText(loaded.description(), loaded.offset);
}
} // namespace

std::string XmlParseFaultText(const char* description, long long offset)
{
    return std::string("XML parse error: ") + description + " at offset " + std::to_string(offset);
}

std::string EnvelopedCommandTextFault(std::string_view message)
{
    if (!XmlNestingWithin(message))
        return CommandTooDeepText();
    const pugi::xml_parse_result whole = Parse(message);
    if (whole)
        return {};
    const size_t at = message.find("<admin:Command");
    if (at != std::string_view::npos && static_cast<size_t>(whole.offset) >= at)
    {
        // The same fault at the same byte, read from the command's start: counted from there.
        const pugi::xml_parse_result inner = Parse(message.substr(at));
        // With the command at byte 200 and the whole text failing at 250, an inner parse failing
        // alike at 50 gives 200 + 50 = 250, so 50 is reported. If status or place differ, the
        // offset in the whole message stands.
        if (!inner && inner.status == whole.status && at + static_cast<size_t>(inner.offset) ==
                                                          static_cast<size_t>(whole.offset))
            return ParseFaultText(inner);
    }
    return ParseFaultText(whole);
}
