// Packs an audio service's encoded frames into fixed-size audio PDUs (core stream, and for codec
// mode 10 the enhanced stream), scrambling the start of each core frame under conditional access.
#pragma once

#include "ExpByteMgr.h"
#include "PduTransport.h"
#include "PsdByteQue.h"
#include "skarvel/Skarvel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

constexpr size_t PDUB_MAX_FRAMES = 256;
constexpr int PDUB_CW_DIGITS = 32;

struct PduConfig
{
    int programNumber = 1;
    int codecMode = 0;
    int corePduSize = 0;
    int enhancedPduSize = 0;
    int genre = 0;
    bool conditionalAccess = false;
};

class PDUBuilder
{
public:
    PDUBuilder();
    ~PDUBuilder();
    PDUBuilder(const PDUBuilder&) = delete;
    PDUBuilder& operator=(const PDUBuilder&) = delete;

    // False (logged) for an unsupported codec mode or PDU size; psd may be null (0x7E fill).
    bool InitTransport(const PduConfig& config, PsdByteQue* psd);
    void QueueFrames(const uint8_t* core, size_t coreLength, const uint8_t* enhanced, size_t enhancedLength);
    // Builds the next PDU into output; returns its length, 0 when none was built.
    size_t BuildNext(uint8_t* output, size_t capacity);

    void SetAlfn(uint32_t alfn, uint32_t blockCount);
    bool HasAlfn() const;
    bool GetAlfn(uint32_t& alfn, uint32_t& blockCount, int step);
    // The mux thread restarts the running alfn when the program ran out of PDUs.
    void ResetRunningAlfn();
    bool ReadyToReconnect();
    // Key store: both control words as 32 hexadecimal digits; false (nothing stored) otherwise.
    bool SetKeys(int caLevel, uint32_t alfnExp1, const char* cw1, uint32_t alfnExp2, const char* cw2);
    void SetGain(int gain) { m_gain = gain; }

    int BytesPerFrame(int stream) const { return m_bytesPerFrame[stream & 1]; }
    int ChannelMode(int stream) const { return m_channelMode[stream & 1]; }
    bool HasEnhanced() const { return m_streams == 2; }
    size_t FrameCount(int stream) const;
    // Frames or a carried-over fragment that no PDU has taken yet, in either stream.
    bool HoldsAudio() const;
    int ElasticCount(int stream) const { return m_elastic[stream & 1]; }
    // The last PDU of the stream ended inside a frame: its rest goes first into the next PDU.
    bool CarriesFragment(int stream) const { return !m_pdu[stream & 1].fragment.empty(); }

private:
    bool InitChannel(int stream, int pduSize);
    size_t BuildStream(int stream, uint8_t* output, size_t capacity);
    // Key selection for the running alfn; sets opcode 16. Key mutex taken inside.
    void SelectKey(uint32_t alfn, uint32_t blockCount);
    bool CurrentControlWord(uint8_t* cw);

    PduConfig m_config;
    PsdByteQue* m_psd = nullptr;
    int m_streams = 1;
    int m_framesPerPdu[2] = {32, 0};
    int m_bytesPerFrame[2] = {0, 0};
    int m_channelMode[2] = {2, 2};
    int m_elastic[2] = {0, 0};
    int m_streamChoice = 0;
    int m_gain = 0;
    bool m_readyToReconnect = false;
    bool m_initialised = false;

    mutable std::mutex m_framesCs;
    std::deque<std::vector<uint8_t>> m_frames[2];

    mutable std::mutex m_alfnMutex;
    uint32_t m_rxAlfn = 0;
    uint32_t m_rxBlockCount = 0;
    bool m_haveAlfn = false;
    uint32_t m_runAlfn = 0;
    uint32_t m_runBlockCount = 0;

    std::mutex m_keyMutex;
    int m_caLevel = 0;
    std::array<char, PDUB_CW_DIGITS + 1> m_cwCurrent{};
    std::array<char, PDUB_CW_DIGITS + 1> m_cw1{};
    std::array<char, PDUB_CW_DIGITS + 1> m_cw2{};
    uint32_t m_alfnExp1 = 0;
    uint32_t m_alfnExp2 = 0;
    uint32_t m_alfnExpInForce = 0;
    // The word in force has passed its expiry: frames wait rather than go out under a word that
    // receivers no longer hold (the data pipes do the same).
    bool m_cwStale = true;

    CSkarvel m_skarvel;
    uint8_t m_cwInCipher[16] = {};
    bool m_cipherKeyed = false;
    ExpByteMgr m_exp[2];
    uint8_t m_expBytes[2][EXP_MAX_BYTES] = {};
    std::vector<uint8_t> m_psdBuffer;
    PdutStream m_pdu[2];
    PdutShared m_shared;
};
