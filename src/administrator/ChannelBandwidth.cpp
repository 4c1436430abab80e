/*
 * Keeps channel records in a fixed set of hash chains and turns a record into log text. Storing
 * and looking up go through the same bucket function, and Entries walks the chains in the order
 * that the XML writer then follows. Nothing here locks, so a map shared between threads needs a
 * lock around it.
 */
#include "ChannelBandwidth.h"

#include <cstdio>

int CChannelMap::Bucket(int channel)
{
    // The unsigned cast keeps a negative channel from giving a negative index. Channels 0 to 15
    // share bucket 0, 16 goes to bucket 1, and 272 wraps to bucket 0 (272 >> 4 = 17, 17 % 17 = 0).
    return static_cast<int>((static_cast<uint32_t>(channel) >> 4) % kBuckets);
}

void CChannelMap::SetAt(int channel, const ChannelBandwidth& record)
{
    auto& chain = m_buckets[static_cast<size_t>(Bucket(channel))];
    for (auto& entry : chain)
    {
        if (entry.first == channel)
        {
            entry.second = record;
            return;
        }
    }
    chain.emplace_front(channel, record);
    ++m_count;
}

bool CChannelMap::Lookup(int channel, ChannelBandwidth& record) const
{
    for (const auto& entry : m_buckets[static_cast<size_t>(Bucket(channel))])
    {
        if (entry.first == channel)
        {
            record = entry.second;
            return true;
        }
    }
    return false;
}

bool CChannelMap::Contains(int channel) const
{
    ChannelBandwidth scratch;
    return Lookup(channel, scratch);
}

void CChannelMap::RemoveAll()
{
    for (auto& chain : m_buckets)
        chain.clear();
    m_count = 0;
}

std::vector<std::pair<int, ChannelBandwidth>> CChannelMap::Entries() const
{
    std::vector<std::pair<int, ChannelBandwidth>> out;
    out.reserve(static_cast<size_t>(m_count));
    for (const auto& chain : m_buckets)
        for (const auto& entry : chain)
            out.push_back(entry);
    return out;
}

std::string FormatChannelBandwidth(const ChannelBandwidth& r)
{
    char text[1024];
    // Values 8 to 10 are left out, so the arguments jump from r[7] to r[11].
    std::snprintf(
        text, sizeof(text),
        "\nChannel=%d\nTotalSize=%d\nMPASize=%d\nSPSSize=%d\nDataSize=%d\nStreamDataSize=%d\n"
        "PacketDataSize=%d\nFixedSize=%d\nAvailable Audio: Bitrate=%d Size=%d Ca: Bitrate=%d Size=%d "
        "Rescale: Bitrate=%d Size=%d\nAvailable Stream Data: Bitrate=%d Size=%d Ca: Bitrate=%d Size=%d "
        "Rescale: Bitrate=%d Size=%d\nAvailable Packet Data: Bitrate=%d Size=%d Ca: Bitrate=%d Size=%d "
        "Rescale: Bitrate=%d Size=%d\n",
        r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[11], r[12], r[13], r[14], r[15], r[16], r[17],
        r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25], r[26], r[27], r[28]);
    return text;
}
