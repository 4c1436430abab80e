/*
 * Turns a CreateDataPipe XML text into a PipeRequest. ParsePipeRequest reads the conditional
 * access settings first, then hands the root to ParseData or ParseAudio by its type attribute.
 * That order matters, because ParseData checks caLevel against ca. A refused request can leave out
 * partly filled, so its fields count only when true is returned.
 */
#include "PipeRequest.h"

#include "AATMuxThread.h"
#include "PDUBuilder.h"
#include "common/PlainText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

namespace
{
// Leaves value untouched on failure, which ParseAudio relies on for its defaults. lo and hi must
// lie within int, or the cast would change the number.
bool ParseInt(const char* text, long long lo, long long hi, int& value)
{
    long long v = 0;
    if (!DecimalWithin(text, lo, hi, v))
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ParseData(pugi::xml_node root, DataPipeSettings& s, std::string& reason)
{
    const pugi::xml_node config = root.child("DataConfig");
    if (!config)
    {
        reason = "no DataConfig element";
        return false;
    }
    struct Field
    {
        const char* name;
        long long lo, hi;
        int* value;
    };
    // Priority must be present and numeric for the request to pass, but its value goes no further
    // than this local.
    int priority = 0;
    const Field fields[] = {
        {"ChannelID", 1, AATMuxThread::kChannels - 1, &s.channel},
        {"BW", 1, static_cast<long long>(AATMuxThread::kScratchSize), &s.bw},
        {"Intrlv", -0x80000000LL, 0x7FFFFFFF, &s.interleaving},
        {"Parity", -0x80000000LL, 0x7FFFFFFF, &s.parity},
        {"Priority", -0x80000000LL, 0x7FFFFFFF, &priority},
    };
    // Fields are checked in table order and reason names the first one that is missing or out of
    // range; those before it are already stored in s.
    for (const Field& f : fields)
    {
        const pugi::xml_node n = config.child(f.name);
        if (!n)
        {
            reason = std::string("no ") + f.name + " element";
            return false;
        }
        if (!ParseInt(n.child_value(), f.lo, f.hi, *f.value))
        {
            reason = std::string("CreateDataPipe request refused: ") + f.name + " \"" + n.child_value() +
                     "\" is not a number from " + std::to_string(f.lo) + " to " + std::to_string(f.hi);
            return false;
        }
    }
    const pugi::xml_node qos = config.child("qosType");
    if (!qos)
    {
        reason = "no qosType element";
        return false;
    }
    const std::string qosType = qos.child_value();
    // An empty qosType is refused with reason left empty.
    if (qosType.empty())
        return false;
    const pugi::xml_node destination = config.child("DestinationService");
    if (!destination)
    {
        reason = "no DesitinationService element"; // the text operators search the log for
        return false;
    }
    if (!ParseInt(destination.child_value(), 1, 0xFFFF, s.port))
    {
        reason = std::string("CreateDataPipe request refused: DestinationService \"") +
                 destination.child_value() + "\" is not a port number";
        return false;
    }
    if (s.caLevel > 0 && !s.ca)
    {
        reason = "CreateDataPipe request refused: caLevel " + std::to_string(s.caLevel) +
                 " on a service without conditional access";
        return false;
    }
    // Every text other than Standard-Packet selects type 1.
    s.streamType = qosType == "Standard-Packet" ? 0 : 1;
    return true;
}

bool ParseAudio(pugi::xml_node root, AudioPipeRequest& r)
{
    // pugixml gives empty handles for absent nodes and empty text for their values, so a missing
    // Source simply compares as unequal.
    if (std::strcmp(root.child("Source").attribute("protocol").value(), "Default") != 0)
        return false;
    const pugi::xml_node config = root.child("AudioConfig");
    if (!config)
        return false;
    if (!ParseInt(config.attribute("programID").value(), 0, 0x7FFFFFFF, r.programID) ||
        !ParseInt(config.attribute("codecMode").value(), 0, 0x7FFFFFFF, r.codecMode))
        return false;
    for (pugi::xml_node st = config.child("stream"); st; st = st.next_sibling("stream"))
    {
        const std::string kind = st.attribute("type").value();
        int channel = 0;
        int pdu = 0;
        // A channelID that ParseInt rejects leaves channel 0, which becomes -1 below, the value
        // for no channel; channelID 2 becomes 1. A bad enhanced stream does not refuse the
        // request, as only the core values are tested at the end.
        ParseInt(st.attribute("channelID").value(), 0, AATMuxThread::kChannels - 1, channel);
        ParseInt(st.attribute("pduSize").value(), 0, PDUT_MAX_PDU_SIZE, pdu);
        if (kind == "core")
        {
            r.coreChannel = channel - 1;
            r.corePduSize = pdu;
        }
        else if (kind == "enhanced")
        {
            r.enhancedChannel = channel - 1;
            r.enhancedPduSize = pdu;
        }
    }
    return r.coreChannel >= 0 && r.corePduSize > 0;
}
} // namespace

bool ParsePipeRequest(const char* text, size_t length, PipeRequest& out, std::string& reason)
{
    out = PipeRequest{};
    reason.clear();
    pugi::xml_document doc;
    if (!doc.load_buffer(text, length, pugi::parse_default, pugi::encoding_utf8))
    {
        reason = "CreateDataPipe request refused: not well-formed XML";
        return false;
    }
    const pugi::xml_node root = doc.child("CreateDataPipe");
    if (!root)
        return false;
    DataPipeSettings& s = out.data;
    const pugi::xml_node caNode = root.child("ca");
    pugi::xml_node levelNode;
    // With a ca element, caLevel is looked for only among the siblings after it; without one,
    // among all children of root. A missing caLevel keeps the default, while one outside 0 to 255
    // refuses the request.
    if (caNode)
    {
        s.ca = std::strcmp(caNode.child_value(), "true") == 0;
        levelNode = caNode.next_sibling("caLevel");
    }
    else
        levelNode = root.child("caLevel");
    if (levelNode && !ParseInt(levelNode.child_value(), 0, 255, s.caLevel))
    {
        reason = "CreateDataPipe request refused: bad caLevel";
        return false;
    }
    const std::string type = root.attribute("type").value();
    if (type == "audio")
    {
        out.audio = true;
        out.stream.ca = s.ca;
        // A genreID that ParseInt rejects keeps the default 0 and does not refuse the request.
        ParseInt(root.attribute("genreID").value(), -0x80000000LL, 0x7FFFFFFF, out.stream.genreID);
        return ParseAudio(root, out.stream);
    }
    if (type == "data")
        return ParseData(root, s, reason);
    return false;
}
