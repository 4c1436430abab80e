// ChannelBandwidth: one logical channel's sizes and available bandwidth, as 29 signed 32-bit
// values, and the channel map that holds one record per channel number.
#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <string>
#include <utility>
#include <vector>

enum ChannelBandwidthIndex : int
{
    CB_CHANNEL = 0,
    CB_TOTAL_SIZE = 1,
    CB_MPA_SIZE = 2,
    CB_SPS_SIZE = 3,
    CB_DATA_SIZE = 4,
    CB_STREAM_DATA_SIZE = 5,
    CB_PACKET_DATA_SIZE = 6,
    CB_FIXED_SIZE = 7,
    CB_OPP_SIZE = 8,
    CB_FLAGS = 9,
    CB_UNUSED = 10,
    // Available audio, stream data, packet data: Bitrate, Size, Ca Bitrate, Ca Size, Rescale
    // Bitrate, Rescale Size each.
    CB_AVAILABLE_AUDIO = 11,
    CB_AVAILABLE_STREAM = 17,
    CB_AVAILABLE_PACKET = 23,
    CB_FIELD_COUNT = 29
};

struct ChannelBandwidth
{
    std::array<int32_t, CB_FIELD_COUNT> v{};

    int32_t& operator[](int i) { return v[static_cast<size_t>(i)]; }
    int32_t operator[](int i) const { return v[static_cast<size_t>(i)]; }
};

// Hash map of 17 buckets keyed by channel number; its iteration order (bucket by bucket, each
// chain from its head, new entries at the head) is the order channels are written in, so channel
// numbers below 16 come out in the reverse of the order they were first stored.
class CChannelMap
{
public:
    static constexpr int kBuckets = 17;

    // Replaces the record of an existing channel in place, else adds it at its bucket's head.
    void SetAt(int channel, const ChannelBandwidth& record);
    bool Lookup(int channel, ChannelBandwidth& record) const;
    bool Contains(int channel) const;
    void RemoveAll();
    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    // The entries in iteration order.
    std::vector<std::pair<int, ChannelBandwidth>> Entries() const;

private:
    static int Bucket(int channel);

    std::array<std::forward_list<std::pair<int, ChannelBandwidth>>, kBuckets> m_buckets;
    int m_count = 0;
};

// The record as the debug log shows it ("\nChannel=%d\nTotalSize=%d...").
std::string FormatChannelBandwidth(const ChannelBandwidth& record);
