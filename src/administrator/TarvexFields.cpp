/*
 * Turns attribute texts into flags and writes a caller's channel settings over an entry already
 * filled in the message body, leaving fields alone whose attribute is missing or empty.
 */
#include "TarvexFields.h"

#include "MarkupSTL.h"
#include "PlainText.h"
#include "TarvexWire.h"

#include <cstdlib>

namespace TarvexWire
{
// The match is exact: "01" and "true" both give 0.
int Flag(const std::string& value)
{
    return value == "1" ? 1 : 0;
}

void ApplyCallerChannel(CMarkupSTL& caller, const std::string& channelNo, std::vector<uint8_t>& body,
                        size_t entry, bool withTotalSize)
{
    // The same document is searched once per channel entry, so each search must start from the
    // first child.
    caller.ResetChildPos();
    while (caller.FindChildElem("Channel"))
    {
        // Compared as text, so "01" does not match "1".
        if (caller.GetChildAttrib("channel_no") != channelNo)
            continue;
        std::string v;
        if (withTotalSize && !(v = caller.GetChildAttrib("total_size")).empty())
            PutU32(body, entry + 4, static_cast<uint32_t>(DecimalOf(v)));
        if (!(v = caller.GetChildAttrib("mpa_size")).empty())
            PutU32(body, entry + 8, static_cast<uint32_t>(DecimalOf(v)));
        if (!(v = caller.GetChildAttrib("fixed_size")).empty())
            PutU32(body, entry + 12, static_cast<uint32_t>(DecimalOf(v)));
        if (!(v = caller.GetChildAttrib("obtain_data_ext")).empty())
            PutU8(body, entry + 17, static_cast<uint8_t>(Flag(v)));
        if (!(v = caller.GetChildAttrib("opp_config_active")).empty())
            PutU8(body, entry + 18, static_cast<uint8_t>(Flag(v)));
        // The first match wins; a duplicate is ignored.
        return;
    }
}
} // namespace TarvexWire
