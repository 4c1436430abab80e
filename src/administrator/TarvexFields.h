// Field texts of the unit's status documents and the caller's channel overrides, as the bandwidth
// and bit-rate messages write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMarkupSTL;

namespace TarvexWire
{
// "1" is set; anything else is clear.
int Flag(const std::string& value);

// The caller's Channel child with this channel_no overrides, where it sets them, the sizes and
// flags of the channel entry at body offset entry (total_size only when asked).
void ApplyCallerChannel(CMarkupSTL& caller, const std::string& channelNo, std::vector<uint8_t>& body,
                        size_t entry, bool withTotalSize);
} // namespace TarvexWire
