// One supplemental audio program's thread: pulls PCM, program-service data and control words from
// the broker over the pipe's connection, encodes the PCM block by block, packs the frames into PDUs
// and keeps the program's PDU queues filled for the mux thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioEncoder.h"
#include "ContentQue.h"
#include "Event.h"
#include "ListenerThread.h"
#include "MuxServices.h"
#include "PDUBuilder.h"
#include "PsdByteQue.h"
#include "SocketThreadClass.h"

enum AudioContentResult : int
{
    ACR_FAIL = 0,
    ACR_AUDIO = 1,
    ACR_PSD = 2,
    ACR_KEYS = 3,
    ACR_BAD_KEYS = 4,
    ACR_CLOSE = 5, // the client ended its session
};

struct AudioResponse
{
    int64_t size = 0;
    int64_t offset = 0;
    int seqNum = 0;
    int gain = 0;
    int caLevel = 0;
    uint32_t alfnExp[2] = {0, 0};
    std::string cw[2];
};

// Parses one answer envelope (not NUL-terminated); logs what it refuses, never a control word.
int ParseAudioResponse(const char* text, size_t length, const char* who, AudioResponse& out);

class SPSPipeReceptor : public CSocketThreadClass, public IMuxAudioService
{
public:
    static constexpr size_t kPcmBlock = 8192;
    static constexpr size_t kOutputBuffer = 8192;
    static constexpr size_t kMaxReceive = 9216;
    static constexpr size_t kPduBuffer = 24000;
    static constexpr size_t kPsdFrameBuffer = 10240;
    static constexpr size_t kMaxCoreFrames = 96;

    // socket: the accepted connection; the pipe closes it once its thread has run.
    SPSPipeReceptor(int socket, const AudioPipeRequest& request, const EncoderEntryPoints& encoder);
    ~SPSPipeReceptor() override;

    bool InitEncoder();
    void SetSocketTakenFlag(std::shared_ptr<std::atomic<bool>> flag) { m_socketTaken = std::move(flag); }

    // IMuxAudioService
    int ProgramNumber() const override { return m_request.programID; }
    int CoreChannel() const override { return m_request.coreChannel; }
    int EnhancedChannel() const override { return m_request.enhancedChannel; }
    int CorePduSize() const override { return m_request.corePduSize; }
    void SetConfigMode(int mode) override { m_mode = mode; }
    void SetAlfn(uint32_t alfn, uint32_t blockCount) override { m_builder.SetAlfn(alfn, blockCount); }
    void ResetRunningAlfn() override { m_builder.ResetRunningAlfn(); }
    ContentQue& PduQueue() override { return m_pduQueue; }
    ContentQue& EnhancedPduQueue() override { return m_enhancedQueue; }
    bool StartService() override;
    bool StopService(uint32_t waitMs) override;
    void MarkForReconnect() override { m_reconnectRequested = true; }
    void SendReconnect() override;
    bool ReconnectSent() const override { return m_reconnectSent; }
    void NoteOnAir(bool core) override;
    void NoteLost(bool core, const std::string& why) override;
    void EndForFault(const std::string& reason) override;

    bool ClassThreadProc() override;

    int GetContent(std::vector<uint8_t>& packet, int& sequence);
    int ProcessFrames();
    bool ProcessPcm(const std::vector<uint8_t>& packet);
    bool EncodeBlock();
    // The pipe's end: codes the PCM still held and the encoder's delay and packs every frame left
    // into final PDUs, so that the program's last seconds reach the unit. False when frames were
    // left that could not be packed.
    bool FlushAtEnd();
    // After the client's CloseSession and the flush: waits until every PDU of the program went on
    // air (the pipe then simply closes) or tells the client why not.
    void AwaitOnAir(const std::string& shortfall);
    // How much of the program the unit took (core PDUs whose responses left whole, and the whole
    // frames they completed), for the reasons the client is given.
    struct OnAirCount
    {
        size_t pdus = 0;
        size_t frames = 0;
        size_t pdusBuilt = 0;
        size_t framesBuilt = 0;
    };
    OnAirCount CountOnAir() const;
    std::string OnAirText() const;
    // The same as attributes of the notices to the broker.
    std::string OnAirAttributes() const;
    // An OnAir notice to the broker; false when it could not be written.
    bool SendOnAir(bool complete);
    bool FaultRaised() const { return m_faultRaised; }
    size_t PdusOnAir() const { return m_onAir; }
    size_t PdusBuilt() const { return m_pushed; }
    // False when the PSD was not taken (too short, or too long for the frame buffer).
    bool PsdToHdlc(const std::vector<uint8_t>& packet, int mode);

    int LastErrorCode() const { return m_lastCode; }
    const std::string& LastErrorText() const { return m_lastText; }
    size_t PcmHeld() const { return m_pcmBytes; }
    uint16_t PsdFrameCounter() const { return m_psdCounter; }
    PsdByteQue& Psd() { return m_psd; }
    PDUBuilder& Builder() { return m_builder; }

private:
    enum WaitWhat
    {
        kWaitStop,
        kWaitSocket,
        kWaitLowWater,
        kWaitFailed,
        kWaitFault,
    };
    WaitWhat WaitForWork();
    void SendFailNotice(const std::string& reason);
    std::string FaultText();
    // -1 when bytes arrived, else the GetContent result to return.
    int ReceiveMore();
    bool FindEnvelope(size_t& start, size_t& end) const;
    void Consume(size_t count);
    bool SendGetData();
    bool WriteReconnect();
    // False when no PDU was built.
    bool BuildAndQueuePdu();
    void QueueEncoderOutput(const int32_t sizes[2]);
    void SwapChannels(size_t bytes);
    void SetLastResult(int code, std::string text);

    const AudioPipeRequest m_request;
    int m_mode = 0;
    int m_bandwidth = 0;
    int m_lowWater = 3;
    size_t m_frameThreshold = 40;

    std::mutex m_writeLock;
    CAudioEncoder m_encoder;
    std::vector<uint8_t> m_pcm;
    size_t m_pcmBytes = 0;
    std::vector<uint8_t> m_out[2];
    std::vector<uint8_t> m_pduOut;
    std::vector<uint8_t> m_psdFrame;
    std::vector<char> m_rx;
    size_t m_rxLength = 0;

    ContentQue m_pduQueue{3};
    ContentQue m_enhancedQueue{3};
    Event m_lowWaterEvent{false, false};
    PDUBuilder m_builder;
    PsdByteQue m_psd;
    uint16_t m_psdCounter = 0;

    std::atomic<bool> m_reconnectRequested{false};
    // "<Reconnect/>" went to the broker: no more PDUs come from this pipe; the broker still hears
    // what the unit takes of those queued, and the final count when the pipe ends.
    std::atomic<bool> m_reconnectSent{false};
    bool m_draining = false;
    int m_expectedSeq = 0;
    int m_lastCode = 0;
    std::string m_lastText = "NO ERROR";

    // The client's CloseSession ended the pipe: it waits to hear that the program went on air.
    bool m_closeAsked = false;
    // Raised by the mux thread (EndForFault); the reason is read by this thread once it is set.
    std::atomic<bool> m_faultRaised{false};
    std::mutex m_faultLock;
    std::string m_faultReason;
    Event m_faultEvent{true, false};
    // PDUs pushed to the queues and taken into frames; the frames each core PDU carries, in order.
    std::atomic<size_t> m_pushed{0};
    std::atomic<size_t> m_onAir{0};
    std::atomic<size_t> m_coreOnAir{0};
    Event m_onAirEvent{false, false};
    // PDUs that left too late for the unit (mux thread), the index of the first core one among the
    // core PDUs, and why.
    std::atomic<size_t> m_lost{0};
    std::atomic<size_t> m_coreLost{0};
    std::atomic<size_t> m_firstCoreLost{SIZE_MAX};
    std::string m_lostWhy; // under m_faultLock
    // Why the program is not wholly on air because of lost PDUs; empty when none was lost.
    std::string LostText();
    // The count of PDUs on air the broker was last told while the client feeds (pipe thread).
    size_t m_toldOnAir = 0;
    // Core frames taken by PDUs so far (pipe thread), and after each core PDU the whole frames
    // that PDU and those before it complete.
    size_t m_coreTaken = 0;
    mutable std::mutex m_framesLock;
    std::vector<size_t> m_coreWhole;

    Event m_ended{true, false};
    std::shared_ptr<std::atomic<bool>> m_socketTaken;
    std::atomic<bool> m_ran{false};
};
