// One data service's thread: pulls content from the broker over the pipe's connection, scrambles it
// when the service is under conditional access, frames it as HDLC and keeps its frame queue above
// the low-water mark for the HDLC manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DataPipeResponse.h"
#include "Event.h"
#include "MuxServices.h"
#include "SocketThreadClass.h"

class CSkarvel;

struct DataPipeSettings
{
    int channel = 0; // 1-based
    int bw = 0;      // bytes per frame
    int port = 0;    // destination port
    int interleaving = 0;
    int parity = 0;
    int streamType = 0; // 0 packet service, 1 stream service
    bool ca = false;
    int caLevel = 0;
};

class DataPipe : public CSocketThreadClass, public CMuxDataPipe
{
public:
    static constexpr int kReceiveSize = 18432;
    static constexpr int kMaxHdlcFrame = 8192;

    struct Packet
    {
        std::vector<uint8_t> data;
        int portOffset = 0;
        int seqNum = 0; // the client's
    };

    // socket: the accepted connection, owned from here on.
    DataPipe(int socket, const DataPipeSettings& settings);
    ~DataPipe() override;

    bool StartPipe() override;
    bool StopPipe(uint32_t waitMs) override;
    void SetAlfn(uint32_t alfn) override;
    uint16_t FrameSequence() const override { return m_frameSeq; }
    void SetFrameSequence(uint16_t sequence) override { m_frameSeq = sequence; }
    void SetRefillEvent() override;
    void SetFlushEvent() override;
    void SetPortRegistry(IDataPortRegistry* registry) override { m_ports = registry; }

    bool ClassThreadProc() override;

    int GetContent(Packet& packet, int& sequence);
    int RefillQueue();
    // False when nothing could be framed (no valid control word, nothing held).
    bool PacketizeAndQueue(Packet&& packet);
    int ReadPendingMessage();

    // Set once the thread runs: from then on the connection is the pipe's to close; before, the
    // creator keeps it (to refuse the request on it).
    void SetSocketTakenFlag(std::shared_ptr<std::atomic<bool>> flag) { m_socketTaken = std::move(flag); }

    // Content the pipe holds in any form: framed, not yet framed, or waiting for a control word.
    // The pipe asks for more only while this is below its low-water mark, so that a client cannot
    // push more into Corvane than its queue takes.
    size_t HeldContentBytes() const;
    bool NeedsContent() const;
    size_t StreamBytes() const { return m_stream.size() - m_streamHead; }
    int LastErrorCode() const { return m_lastCode; }
    const std::string& LastErrorText() const { return m_lastText; }
    // What the client did that ended the pipe (empty when it was not the client).
    const std::string& EndReason() const { return m_endReason; }
    // The notice that tells the broker why its pipe ends, NUL included.
    static std::string FailNotice(const std::string& reason);

private:
    enum WaitWhat
    {
        kWaitStop,
        kWaitSocket,
        kWaitOther, // refill (main loop) or flush (content wait)
        kWaitTimeout,
        kWaitFailed,
    };
    WaitWhat WaitFor(Event& other, int timeoutMs);
    // Stopped while an answer is owed: the bytes already on their way are still read (a broker
    // that reopens the pipe passes on its client's answer before it closes this one).
    int ReceiveAfterStop();
    // Reads what the connection holds behind the bytes kept; STATUS_* of CCoreSocket.
    int ReceiveMore(uint32_t timeoutMs);
    // Start and end (past the closing tag) of the first whole envelope kept, false when none yet.
    bool FindEnvelope(size_t& start, size_t& end) const;
    void Consume(size_t count);
    bool SendGetData();
    void SetLastResult(int code, std::string text);
    // A packet service's packet that cannot go on air: the last result, and a refusal the broker
    // passes on to the client with the packet's number and sizes.
    void Refuse(int seqNum, size_t size, int code, std::string text);
    // Notes the first fault of the client's that ends the pipe.
    void EndFor(std::string reason);
    // Logs the reason and tells the broker, before the connection closes.
    void ReportEnd();
    bool StoreKeys(GetDataResponse& response);
    // The control word for the current alfn; false when every key has expired or none came yet.
    bool SelectKey();
    bool CheckPort(int offset, uint16_t& port);
    void HoldPacket(Packet&& packet);
    void ReleaseHeldPackets();
    bool FrameStreamBytes();
    void AppendStreamBytes(const std::vector<uint8_t>& data);

    const int m_interleaving;
    const int m_parity;
    int m_caLevel;

    Event m_refill{false, false};
    Event m_flush{false, false};
    Event m_ended{true, false};

    std::vector<char> m_rx;
    size_t m_rxLength = 0;

    // Stream services: content bytes not yet framed, oldest first from m_streamHead (bytes cut off
    // the last frame simply stay in front). One contiguous buffer, reused from frame to frame.
    std::vector<uint8_t> m_stream;
    size_t m_streamHead = 0;
    // Scratch of a packet or a scrambled stream payload, reused from frame to frame.
    std::vector<uint8_t> m_payload;
    std::deque<Packet> m_held;
    size_t m_heldBytes = 0;

    int m_expectedSeq = 0;
    std::atomic<uint16_t> m_frameSeq{1};
    int m_lastCode = 0;
    std::string m_lastText = "NO ERROR";
    std::string m_endReason;

    std::mutex m_alfnMutex;
    uint32_t m_alfn = 0;
    bool m_haveAlfn = false;

    std::vector<DataKeyRecord> m_keys;
    std::unique_ptr<CSkarvel> m_skarvel;
    bool m_keyed = false;
    bool m_keysExpiredLogged = false;
    // Content waits for a valid control word, which the broker hands over only in answer to a
    // request: the pipe asks once per refill even when full.
    bool m_waitingForKeys = false;
    std::shared_ptr<std::atomic<bool>> m_socketTaken;
    IDataPortRegistry* m_ports = nullptr;
    std::atomic<bool> m_ran{false};
};
