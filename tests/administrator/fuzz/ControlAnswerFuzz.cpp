// The unit's answers on the control link, from any bytes: each becomes one document that parses
// again, with as many channel entries as the answer says (within the ten a unit has), and the unit's
// texts read back from the document exactly as the answer held them.
#include "FuzzSupport.h"
#include "TarvexAnswers.h"
#include "TarvexWire.h"

#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace
{
pugi::xml_node Root(pugi::xml_document& doc, const std::string& xml, const char* name)
{
    Require(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    const pugi::xml_node root = doc.document_element();
    Require(std::strcmp(root.name(), name) == 0);
    return root;
}

size_t Count(const pugi::xml_node& root, const char* name)
{
    size_t n = 0;
    for (pugi::xml_node c = root.child(name); c; c = c.next_sibling(name))
        ++n;
    return n;
}

size_t ExpectedChannels(const std::vector<uint8_t>& reply)
{
    const int active = TarvexWire::GetI32(reply, 8);
    return active <= 0 ? 0 : active > 10 ? 10 : static_cast<size_t>(active);
}

// A unit text as the document must give it back: up to its 0 byte and without trailing blanks
// where the reader trims them. A bare CR stays in the text, so an XML reader turns it (and CR LF)
// into LF as every XML reader must.
std::string Text(const std::vector<uint8_t>& reply, size_t offset, size_t size, bool trim)
{
    std::string t = TarvexWire::GetText(reply, offset, size);
    while (trim && !t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

std::string LineEnds(std::string t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); ++i)
    {
        if (t[i] == '\r')
        {
            out += '\n';
            if (i + 1 < t.size() && t[i + 1] == '\n')
                ++i;
        }
        else
            out += t[i];
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the answer; the rest is its body, spread to the answer's length.
    const uint8_t kind = data[0] % 5;
    static const size_t lengths[] = {5772, 488, 252, 2052, 576};
    std::vector<uint8_t> reply(data + 1, data + size);
    if (reply.size() < lengths[kind] && (data[0] & 0x80))
        reply.resize(lengths[kind], 0);

    pugi::xml_document doc;
    switch (kind)
    {
    case 0:
    {
        const pugi::xml_node root = Root(doc, TarvexAnswers::ConfigStatus(reply), "CMTX_CTRL_STATUS");
        for (pugi::xml_node c = root.child("Configuration"); c; c = c.next_sibling("Configuration"))
        {
            const int id = c.attribute("id").as_int();
            Require(id >= 1 && id <= 100);
            Require(LineEnds(Text(reply, 8 + 57 * static_cast<size_t>(id), 55, false)) ==
                    LineEnds(c.attribute("desc").value()));
        }
        break;
    }
    case 1:
    {
        const pugi::xml_node root = Root(doc, TarvexAnswers::StationInfo(reply), "StationInfo");
        Require(LineEnds(Text(reply, 12, 8, false)) ==
                LineEnds(root.attribute("station_name_short").value()));
        Require(LineEnds(Text(reply, 128, 360, false)) ==
                LineEnds(root.attribute("station_name_long").value()));
        break;
    }
    case 2:
    {
        const pugi::xml_node root = Root(doc, TarvexAnswers::L2Status(reply), "Channels");
        Require(Count(root, "Channel") == ExpectedChannels(reply));
        break;
    }
    case 3:
    {
        std::string irss;
        const pugi::xml_node root = Root(doc, TarvexAnswers::Version(reply, irss), "VersionInfo");
        size_t i = 0;
        for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
        {
            // Entries come in the answer's order; those without a usable name are left out.
            while (Text(reply, 4 + 32 * i, 32, true) != c.name())
            {
                Require(i < 32);
                ++i;
            }
            Require(LineEnds(Text(reply, 1028 + 32 * i, 32, true)) == c.child_value());
            ++i;
        }
        break;
    }
    default:
    {
        const pugi::xml_node root = Root(doc, TarvexAnswers::BandwidthStatus(reply), "Channels");
        Require(Count(root, "Channel") == ExpectedChannels(reply));
        for (pugi::xml_node c = root.child("Channel"); c; c = c.next_sibling("Channel"))
            Require(Count(c.child("TotalSizeRange"), "TotalSize") <= 4);
        break;
    }
    }
    return 0;
}
