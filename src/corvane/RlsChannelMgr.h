// The RLS encoders of one channel: type 0 packet services, type 1 stream services, types 2 and 3 unused.
#pragma once

#include "RlsEnc.h"

#include <map>
#include <memory>

struct RlsChannelSizes
{
    int packetSize = 0;
    int streamSize = 0;
    int totalSize = 0;
};

class RlsChannelMgr
{
public:
    explicit RlsChannelMgr(int channel);

    int Channel() const { return m_channel; }
    bool AddDataService(CDataPipeLink* pipe);
    // Fills the packet stream and then the stream-service stream behind each other; writes at most
    // capacity bytes and returns the bytes written.
    size_t Fill(uint8_t* output, size_t capacity, const RlsChannelSizes& sizes);
    void Upkeep();
    void RemoveAll();
    bool HasEncoders() const { return !m_encoders.empty(); }
    RlsEnc* Encoder(int streamType) const;

private:
    int m_channel;
    std::map<int, std::unique_ptr<RlsEnc>> m_encoders;
};
