// Builds each channel's RLS data block: packet stream, stream-service stream, a slice of the channel's
// control message and one counter byte.
#pragma once

#include "RlsChannelMgr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

constexpr int BWMGR_MAX_CHANNEL = 9;
constexpr size_t BWMGR_CTRL_MSG_MAX = 32;

class BwMgr
{
public:
    // Channel number 1-9. False (logged) when the channel number is out of range or the sizes leave a
    // negative control-channel width; such a channel then yields no RLS block until configured again.
    bool SetChannelConfig(int channel, const RlsChannelSizes& sizes);
    // Writes the size-byte block into output (capacity bytes); returns the bytes written, 0 on failure.
    int SendRlsData(int channel, int size, const RlsChannelSizes& sizes, uint8_t* output, size_t capacity);
    bool AddDataService(CDataPipeLink* pipe);
    void Upkeep();
    // table[i] holds the sizes of channel number i + 1.
    void ApplyChannelTable(const std::array<RlsChannelSizes, 10>& table);

    size_t ChannelMgrCount() const { return m_channelMgrs.size(); }
    RlsChannelMgr* ChannelMgr(int channel) const;
    int ControlWidth(int channel) const;
    // The built control message of a channel (for the window and tests).
    size_t ControlMessage(int channel, uint8_t* out, size_t capacity) const;

private:
    struct ChannelRecord
    {
        bool valid = false;
        uint8_t frameCounter = 0;
        size_t ctrlPos = 0;
        size_t ctrlLength = 0;
        int ctrlWidth = 0;
        int streamCount = 0;
        uint8_t ctrlMsg[BWMGR_CTRL_MSG_MAX] = {};
    };

    std::array<ChannelRecord, BWMGR_MAX_CHANNEL + 1> m_channels{};
    std::map<int, std::unique_ptr<RlsChannelMgr>> m_channelMgrs;
};
