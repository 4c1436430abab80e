/*
 * Parses the Configuration XML and works out a channel plan from it. The root's mode is read
 * first, then each Channel element in document order, then the optional Services list, with every
 * number going through one strict decimal reader. Results gather in a local plan that is assigned
 * to the caller's at the very end, so an early return discards them. Some defects refuse the whole
 * document, while a missing or empty size element under DataSize is logged and counts as zero.
 */
#include "MuxConfiguration.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <pugixml.hpp>

#include "Logger.h"

namespace
{
// Decimal text as the document carries it; empty reads as 0. False for anything that is not a
// non-negative number.
bool ReadNumber(const char* text, long long& value)
{
    // Preset so that empty or overflowing text leaves 0; negative text leaves its own value
    // behind, so callers must test the result before using the number.
    value = 0;
    const char* end = text + std::strlen(text);
    while (text < end && (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r'))
        ++text;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r'))
        --end;
    if (text == end)
        return true;
    // from_chars stops at the first character that is no digit, so "12a" yields 12 with p short of
    // end and is refused. A minus sign does parse, hence the test on value.
    auto [p, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && p == end && value >= 0;
}

// The document's size elements are looked for in a fixed order, each search going on after the
// element found before it.
pugi::xml_node FindAfter(pugi::xml_node parent, pugi::xml_node& position, const char* name)
{
    // The position moves on a hit and stays put on a miss, so one absent name does not hide the
    // later ones. With children StreamSize, TotalSize, PacketSize, the search finds TotalSize,
    // misses StreamSize behind it and still finds PacketSize.
    pugi::xml_node from = position ? position.next_sibling() : parent.first_child();
    for (pugi::xml_node n = from; n; n = n.next_sibling())
        if (n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0)
        {
            position = n;
            return n;
        }
    return {};
}
} // namespace

MuxConfigResult ParseMuxConfiguration(const std::string& text, size_t maxTotalSize, MuxChannelPlan& plan,
                                      std::string& error)
{
    pugi::xml_document doc;
    pugi::xml_node root;
    if (doc.load_string(text.c_str()))
        root = doc.child("Configuration");
    if (!root)
    {
        error = "no Configuration element";
        return MuxConfigResult::kNoConfiguration;
    }
    MuxChannelPlan next;
    long long mode = 0;
    // A missing attribute gives an empty string and therefore mode 0. The upper bound keeps the
    // later cast to int exact.
    if (!ReadNumber(root.attribute("mode").value(), mode) || mode > 0x7FFFFFFF)
    {
        error = "Configuration mode \"" + std::string(root.attribute("mode").value()) + "\" is not a number";
        return MuxConfigResult::kBadSize;
    }
    next.mode = static_cast<int>(mode);
    pugi::xml_node channels = root.child("Channels");
    if (!channels)
    {
        error = "no Channels element";
        return MuxConfigResult::kNoChannels;
    }
    for (pugi::xml_node ch : channels.children("Channel"))
    {
        long long id = 0;
        if (!ReadNumber(ch.attribute("id").value(), id) || id < 1 || id > 9)
        {
            error = "Channel id \"" + std::string(ch.attribute("id").value()) + "\" outside 1-9";
            return MuxConfigResult::kBadChannel;
        }
        std::string where = "Channel " + std::to_string(id);
        // -1 marks an absent FixedSize: the channel is still configured, but its audio room stays
        // unknown.
        long long fixedSize = -1;
        if (pugi::xml_node fixed = ch.child("FixedSize"))
        {
            long long v = 0;
            if (!ReadNumber(fixed.child_value(), v))
            {
                error = where + " FixedSize \"" + fixed.child_value() + "\" is not a number";
                return MuxConfigResult::kBadSize;
            }
            // An empty or zero FixedSize leaves this element out of the plan before its other
            // sizes are checked.
            if (v == 0)
                continue;
            fixedSize = v;
        }
        long long mpaSize = -1;
        // An unreadable MPASize does not refuse the document. It is put back to -1, because the
        // reader may have left 0 or a negative number, and then costs the channel its audioRoom
        // value.
        if (pugi::xml_node mpa = ch.child("MPASize"); mpa && *mpa.child_value() != '\0')
            if (!ReadNumber(mpa.child_value(), mpaSize))
                mpaSize = -1;
        long long sizes[3] = {0, 0, 0}; // TotalSize, StreamSize, PacketSize
        static const char* const kNames[3] = {"TotalSize", "StreamSize", "PacketSize"};
        pugi::xml_node dataSize = ch.child("DataSize");
        pugi::xml_node pos;
        for (int i = 0; i < 3; ++i)
        {
            pugi::xml_node e = dataSize ? FindAfter(dataSize, pos, kNames[i]) : pugi::xml_node();
            if (!e)
            {
                KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "%s element not found", kNames[i]);
                continue;
            }
            if (*e.child_value() == '\0')
            {
                KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "%s value is not there", kNames[i]);
                continue;
            }
            // The channel table keeps each size in 16 bits: a larger value would wrap.
            if (!ReadNumber(e.child_value(), sizes[i]) || sizes[i] > 0xFFFF)
            {
                error = where + " " + kNames[i] + " \"" + e.child_value() + "\" does not fit";
                return MuxConfigResult::kBadSize;
            }
        }
        if (static_cast<size_t>(sizes[0]) > maxTotalSize)
        {
            error = where + " TotalSize " + std::to_string(sizes[0]) + " above the " +
                    std::to_string(maxTotalSize) + " bytes a frame carries";
            return MuxConfigResult::kBadSize;
        }
        int index = static_cast<int>(id - 1);
        // With FixedSize 1000, MPASize 600 and TotalSize 100 the room is 300; a negative remainder
        // becomes 0, which keeps it apart from the -1 for unknown.
        if (fixedSize > 0 && mpaSize >= 0 && fixedSize <= 0x7FFFFFFF)
            next.audioRoom[index] = static_cast<int>(std::max<long long>(0, fixedSize - mpaSize - sizes[0]));
        else
            next.audioRoom[index] = -1;
        // A repeated Channel id is listed once, but the later element overwrites the sizes and
        // audio room of the earlier one.
        if (std::find(next.channels.begin(), next.channels.end(), index) == next.channels.end())
            next.channels.push_back(index);
        // TotalSize alone does not make a table entry, although it has already been subtracted
        // from the audio room.
        if (sizes[1] != 0 || sizes[2] != 0)
        {
            next.table[index] = RlsChannelSizes{static_cast<int>(sizes[2]), static_cast<int>(sizes[1]),
                                                static_cast<int>(sizes[0])};
            next.hasTable[index] = true;
        }
        else
        {
            // Written out rather than left at the default, since an earlier element with the same
            // id may have filled this entry.
            next.table[index] = RlsChannelSizes{};
            next.hasTable[index] = false;
        }
    }
    std::sort(next.channels.begin(), next.channels.end());
    if (pugi::xml_node services = root.child("Services"))
    {
        // Set even when the list turns out empty, so that "no audio programs" differs from "not
        // stated".
        next.programsKnown = true;
        for (pugi::xml_node svc : services.children("Service"))
        {
            long long program = 0;
            // An entry with another type or an unusable progID is passed over without refusing the
            // document; repeated numbers are kept.
            if (std::strcmp(svc.attribute("type").value(), "audio") == 0 &&
                ReadNumber(svc.attribute("progID").value(), program) && program > 0 && program < 0x7FFFFFFF)
                next.programs.push_back(static_cast<int>(program));
        }
    }
    plan = next;
    return MuxConfigResult::kOk;
}
