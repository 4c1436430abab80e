/*
 * Assembles a channel's block in three parts: stream bytes from that channel's manager, the next
 * slice of a repeating control message, and one closing byte. SetChannelConfig must succeed first,
 * since it builds the message and fixes the slice width. Managers exist only for channels with
 * data services, and go when Upkeep finds them empty or a new channel table leaves them no room.
 * The message position and frame counter persist between blocks.
 */
#include "BwMgr.h"

#include "Hdlc.h"
#include "common/Logger.h"

#include <algorithm>
#include <cstring>

namespace
{
bool ValidChannel(int channel)
{
    return channel >= 1 && channel <= BWMGR_MAX_CHANNEL;
}
} // namespace

bool BwMgr::SetChannelConfig(int channel, const RlsChannelSizes& sizes)
{
    if (!ValidChannel(channel))
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "BWMGR: channel number %d is outside 1-%d, not configured",
             channel, BWMGR_MAX_CHANNEL);
        return false;
    }
    ChannelRecord& rec = m_channels[static_cast<size_t>(channel)];
    // Resetting first leaves a refused channel invalid, and makes an accepted one restart its
    // message and counter at zero.
    rec = ChannelRecord{};
    // The 1 is the closing byte. TotalSize 110 with PacketSize 60 and StreamSize 40 leaves a width
    // of 9; a width of 0 is accepted.
    const long width = static_cast<long>(sizes.totalSize) - sizes.packetSize - sizes.streamSize - 1;
    if (sizes.packetSize < 0 || sizes.streamSize < 0 || sizes.packetSize > 0xFFFF ||
        sizes.streamSize > 0xFFFF || width < 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "BWMGR: P%d channel refused: TotalSize %d leaves no control channel for PacketSize %d + "
             "StreamSize %d + 1",
             channel, sizes.totalSize, sizes.packetSize, sizes.streamSize);
        return false;
    }
    rec.ctrlWidth = static_cast<int>(width);
    rec.streamCount = 2;

    // 0x7E, 0x00, then per stream 00 00 and its size (escaped), the FCS over the unescaped bytes, flag fill.
    uint8_t fcsBytes[1 + 4 * 2] = {0x00};
    size_t n = 0;
    rec.ctrlMsg[n++] = HDLC_FLAG;
    rec.ctrlMsg[n++] = 0x00;
    const int streamSizes[2] = {sizes.packetSize, sizes.streamSize};
    for (int s = 0; s < 2; ++s)
    {
        uint8_t* entry = fcsBytes + 1 + 4 * s;
        entry[0] = 0;
        entry[1] = 0;
        entry[2] = static_cast<uint8_t>(streamSizes[s] & 0xFF);
        entry[3] = static_cast<uint8_t>((streamSizes[s] >> 8) & 0xFF);
        n += hdlc_escape(entry, 4, rec.ctrlMsg + n);
    }
    // The checksum is complemented and sent low byte first, as HDLC does, and is itself escaped
    // because it may contain a flag value.
    const uint16_t fcs = static_cast<uint16_t>(~hdlc_fcs16(HDLC_FCS_INIT, fcsBytes, sizeof fcsBytes));
    const uint8_t fcsOut[2] = {static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8)};
    n += hdlc_escape(fcsOut, 2, rec.ctrlMsg + n);
    // Six bytes for each stream plus six more: 18 for two streams. Without escapes the message
    // takes 12 bytes (2 + 4 + 4 + 2), so six flags follow.
    const size_t fillTo = 6 * static_cast<size_t>(rec.streamCount + 1);
    while (n < fillTo)
        rec.ctrlMsg[n++] = HDLC_FLAG;
    rec.ctrlLength = n;
    rec.ctrlPos = 0;
    rec.valid = true;
    static constexpr size_t kSupported[] = {4, 8, 12, 18, 24, 30};
    if (std::find(std::begin(kSupported), std::end(kSupported), n) == std::end(kSupported))
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "unsupported control channel width %d received for P%d channel", static_cast<int>(n), channel);
    return true;
}

int BwMgr::SendRlsData(int channel, int size, const RlsChannelSizes& sizes, uint8_t* output, size_t capacity)
{
    if (!ValidChannel(channel) || output == nullptr)
        return 0;
    ChannelRecord& rec = m_channels[static_cast<size_t>(channel)];
    if (!rec.valid)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "RLS data size %d > %d(max)",
             sizes.packetSize + sizes.streamSize + 1, size);
        return 0;
    }
    if (size <= 0 || static_cast<size_t>(size) > capacity)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "BWMGR: P%d RLS data size %d does not fit its buffer of %d bytes", channel, size,
             static_cast<int>(capacity));
        return 0;
    }

    // With no manager nothing else writes the stream area, so it goes out as flags.
    std::memset(output, HDLC_FLAG, static_cast<size_t>(size));
    long n = 0;
    auto mgr = m_channelMgrs.find(channel);
    if (mgr != m_channelMgrs.end())
        n = static_cast<long>(mgr->second->Fill(output, static_cast<size_t>(size), sizes));
    else
        n = static_cast<long>(size) - rec.ctrlWidth - 1;

    // The parts must add up exactly: size 110 and width 9 need n = 100. This also keeps the writes
    // below inside the buffer. Returning here leaves the message position and counter where they
    // were, so a failed block skips no control bytes.
    if (rec.ctrlWidth + n + 1 != size)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "RLS data size %d > %d(max)",
             static_cast<int>(rec.ctrlWidth + n + 1), size);
        return 0;
    }

    uint8_t* out = output + n;
    // The slice resumes where the last block stopped and wraps: with width 9 and an 18-byte
    // message, two blocks carry it once.
    for (int i = 0; i < rec.ctrlWidth; ++i)
    {
        *out++ = rec.ctrlMsg[rec.ctrlPos];
        rec.ctrlPos = (rec.ctrlPos + 1) % rec.ctrlLength;
    }
    // Every fourth block sends the counter itself (0, 4, 8); the three between send half the width
    // in both nibbles, so width 9 gives 0x44. The counter wraps from 255 to 0 without breaking
    // this rhythm, as 256 is a multiple of 4.
    if (rec.frameCounter % 4 == 0)
        *out++ = rec.frameCounter;
    else
        *out++ = static_cast<uint8_t>((((rec.ctrlWidth & 0xFF) >> 1) & 0x0F) * 0x11);
    ++rec.frameCounter;

    const int written = static_cast<int>(out - output);
    KLOG(LOGX_LEVEL_DEBUG1, "BWMGR: channel:P%d sending %d bytes of data", channel, written);
    return written;
}

bool BwMgr::AddDataService(CDataPipeLink* pipe)
{
    if (pipe == nullptr || !ValidChannel(pipe->Channel()))
        return false;
    auto it = m_channelMgrs.find(pipe->Channel());
    if (it != m_channelMgrs.end())
        return it->second->AddDataService(pipe);
    // The new manager is stored only after it accepts the pipe, so a refusal leaves no empty
    // manager behind.
    auto mgr = std::make_unique<RlsChannelMgr>(pipe->Channel());
    if (!mgr->AddDataService(pipe))
        return false;
    m_channelMgrs.emplace(pipe->Channel(), std::move(mgr));
    return true;
}

void BwMgr::Upkeep()
{
    for (auto it = m_channelMgrs.begin(); it != m_channelMgrs.end();)
    {
        it->second->Upkeep();
        if (!it->second->HasEncoders())
        {
            KLOG(LOGX_LEVEL_DEBUG3, "deleteing RLS channel manager");
            // erase returns the next entry, so the loop advances by itself only past managers it
            // keeps.
            it = m_channelMgrs.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void BwMgr::ApplyChannelTable(const std::array<RlsChannelSizes, 10>& table)
{
    for (auto it = m_channelMgrs.begin(); it != m_channelMgrs.end();)
    {
        // Keys were checked to be 1-9 when added, so channel 3 reads table[2] and the index stays
        // in range.
        const RlsChannelSizes& s = table[static_cast<size_t>(it->first - 1)];
        // A channel keeps its manager while it still has room for either stream.
        if (s.packetSize == 0 && s.streamSize == 0)
        {
            it->second->RemoveAll();
            KLOG(LOGX_LEVEL_DEBUG3, "deleteing RLS channel manager");
            it = m_channelMgrs.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

RlsChannelMgr* BwMgr::ChannelMgr(int channel) const
{
    auto it = m_channelMgrs.find(channel);
    return it == m_channelMgrs.end() ? nullptr : it->second.get();
}

// Returns -1 for an unconfigured channel, because 0 is a real width.
int BwMgr::ControlWidth(int channel) const
{
    return ValidChannel(channel) && m_channels[static_cast<size_t>(channel)].valid
               ? m_channels[static_cast<size_t>(channel)].ctrlWidth
               : -1;
}

size_t BwMgr::ControlMessage(int channel, uint8_t* out, size_t capacity) const
{
    if (!ValidChannel(channel))
        return 0;
    const ChannelRecord& rec = m_channels[static_cast<size_t>(channel)];
    const size_t n = std::min(rec.ctrlLength, capacity);
    std::memcpy(out, rec.ctrlMsg, n);
    return n;
}
