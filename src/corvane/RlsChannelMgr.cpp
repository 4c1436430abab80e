/*
 * Routes data services to one of four encoders by stream type and joins the output of types 0 and
 * 1 in one buffer. Fill draws from the encoders, while Upkeep and RemoveAll drop services from
 * them.
 */
#include "RlsChannelMgr.h"

#include <algorithm>

RlsChannelMgr::RlsChannelMgr(int channel) : m_channel(channel)
{
    for (int type = 0; type < 4; ++type)
        m_encoders.emplace(type, std::make_unique<RlsEnc>(type));
}

RlsEnc* RlsChannelMgr::Encoder(int streamType) const
{
    auto it = m_encoders.find(streamType);
    return it == m_encoders.end() ? nullptr : it->second.get();
}

bool RlsChannelMgr::AddDataService(CDataPipeLink* pipe)
{
    if (pipe == nullptr)
        return false;
    RlsEnc* enc = Encoder(pipe->StreamType());
    return enc != nullptr && enc->AddDataService(pipe);
}

size_t RlsChannelMgr::Fill(uint8_t* output, size_t capacity, const RlsChannelSizes& sizes)
{
    size_t written = 0;
    const int streamSizes[2] = {sizes.packetSize, sizes.streamSize};
    for (int type = 0; type < 2; ++type)
    {
        const int size = streamSizes[type];
        RlsEnc* enc = Encoder(type);
        if (size <= 0 || enc == nullptr)
            continue;
        enc->Send(size);
        const size_t room = capacity - written;
        // What does not fit stays held in the encoder for the next call: sizes 100 and 50 with
        // capacity 120 write 100 and 20, leaving at least 30.
        written += enc->Read(output + written, std::min(static_cast<size_t>(size), room));
    }
    return written;
}

void RlsChannelMgr::Upkeep()
{
    for (auto& [type, enc] : m_encoders)
        enc->RemoveStopped();
}

void RlsChannelMgr::RemoveAll()
{
    for (auto& [type, enc] : m_encoders)
        enc->RemoveAll();
}
