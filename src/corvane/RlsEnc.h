// One RLS stream of a channel: draws HDLC frames from its HdlcMgr, inserts the 4-byte marker before
// every 255 x k bytes and pads with flag bytes.
#pragma once

#include "HdlcMgr.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr uint8_t RLS_MARKER[4] = {0x7D, 0x3A, 0xE2, 0x42};

class RlsEnc
{
public:
    explicit RlsEnc(int streamType);

    bool AddDataService(CDataPipeLink* pipe);
    // Forgets stopped pipes and drops the HdlcMgr once it has none; returns the freed BW + w.
    int RemoveStopped();
    void RemoveAll();

    void Send(int size);
    void PutByte(uint8_t b);
    // The same bytes as PutByte for each, in chunks between markers.
    void PutBytes(const uint8_t* data, size_t n);
    size_t Read(uint8_t* output, size_t length);

    int StreamType() const { return m_type; }
    size_t Held() const { return m_out.size() - m_head; }
    int MarkerCounter() const { return m_marker; }
    HdlcMgr* Hdlc() const { return m_hdlc.get(); }

private:
    const int m_type;
    const int m_k;
    const float m_fill;
    std::unique_ptr<HdlcMgr> m_hdlc;
    std::vector<uint8_t> m_out;
    size_t m_head = 0;
    int m_marker = 0;
};
