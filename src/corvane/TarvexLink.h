// Corvane's end of the frame link to the Tarvex: the unit asks for one frame at a time and the mux
// thread answers each request with one response. TCP by default, UDP when configured. Only the mux
// thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "CoreSocket.h"
#include "Crc.h"
#include "UDPSocket.h"

class Event;

struct IndicationRequest
{
    uint32_t ch = 0; // 0-based channel index
    uint32_t bc = 0; // block count within the alfn
    uint32_t alfn = 0;
    uint32_t reqSize = 0; // bytes of frame the unit asks for
};

// Ports and waits of the link; the defaults are what the unit expects, tests move the ports.
struct TarvexLinkSettings
{
    uint16_t tcpPort = 10100;        // the unit listens here whatever the configured port says
    uint16_t udpRequestPort = 10001; // local port the requests arrive on (0: any free port)
    uint16_t udpSparePort = 10002;   // registered with the unit but never read
    uint32_t connectTimeoutMs = 1000;
    uint32_t flushQuietMs = 1000; // registration flush ends after this much silence...
    uint32_t flushLimitMs = 3000; // ...or after this long, even while requests keep coming
    uint32_t udpReceiveTimeoutMs = 10000;
    // Once a message has started, the rest must follow within this; a unit that stops halfway
    // counts as a lost link rather than holding the mux thread.
    uint32_t messageTimeoutMs = 2000;
    uint32_t registrationReplyTimeoutMs = 5000;
    // A unit that takes no bytes of a message for this long has stopped reading: its link is
    // dropped rather than holding the mux thread.
    uint32_t writeTimeoutMs = 2000;
};

class TarvexLink
{
public:
    static constexpr uint32_t kRequestMsgId = 0xE1000001;
    static constexpr uint32_t kRegistrationMsgId = 0xE1000000;
    static constexpr uint32_t kOpeningChannel = 100;
    static constexpr size_t kLinkHeaderLen = 20;
    static constexpr size_t kRequestBodyLen = 16;
    static constexpr size_t kBodyHeaderLen = 9;
    static constexpr size_t kMaxRequestLen = 512;
    // What the mux thread may write behind the body header: a mux PDU of up to 20000 bytes and
    // its 104 bytes of framing, so a full frame never overruns the buffer.
    static constexpr size_t kPayloadCapacity = 20000 + 104;

    enum ReadResult
    {
        kRequest = 2,
        kNothing = 3,
        kWouldBlock = 4,
        kStopped = 5,
    };

    // stopEvent: address of the owner thread's stop event member (created when the thread starts);
    // every blocking call also ends on it.
    TarvexLink(std::string tarvexIp, uint16_t tarvexPort, const std::unique_ptr<Event>* stopEvent,
               TarvexLinkSettings settings = {});
    ~TarvexLink();
    TarvexLink(const TarvexLink&) = delete;
    TarvexLink& operator=(const TarvexLink&) = delete;

    void SetUdpMode(bool udp) { m_tcp = !udp; }
    bool IsUdp() const { return !m_tcp; }
    bool IsLinked() const { return m_linked; }
    void ClearLinked() { m_linked = false; }

    // 1 linked, 0 not linked, -1 the TCP connect was ended by the stop event or failed hard.
    int Connect(const std::vector<int>& channels);
    bool RegisterChannels(const std::vector<int>& channels);
    // kRequest fills the request and points payload behind the prepared body header.
    int ReadRequest(IndicationRequest& request, uint8_t*& payload);
    // Sends the response to the last request; a length below 1 sends an empty body.
    // True when the whole response left for the unit (an empty one included).
    bool SendResponse(int payloadLength);
    void Close();
    void CloseSocket();
    bool ResetSocket();

    // Descriptor the mux thread waits on for requests; -1 when there is none.
    int WaitFd() const;
    // Requests taken off the stream while registering or read ahead; they are answered before
    // new reads.
    bool HasPendingRequest() const { return !m_pending.empty(); }
    // The mux thread looked and found no request waiting (steady milliseconds of the look).
    void NoteQuiet();
    // Takes every request already waiting off the link, without waiting, behind the pending ones.
    void TakeWaiting();
    // How long the request read last may have waited for its answer: since the last look that
    // found the link quiet before it came. A process that did not run (stopped, starved) cannot
    // tell when in that time it came, so the whole time counts.
    uint32_t WaitedMs() const;
    // Local port the UDP requests arrive on (after Connect).
    uint16_t UdpRequestPort() const { return m_udpRequests.GetLocalPort(); }
    const std::string& OwnAddress() const { return m_ownAddress; }
    uint32_t LastReceiveTick() const { return m_lastReceive; }
    uint32_t LastSendTick() const { return m_lastSend; }

private:
    struct Pending
    {
        IndicationRequest request;
        uint32_t echo1;
        uint32_t echo2;
        uint64_t quietAt; // the last look that found the link quiet before it came
    };

    int ConnectTcp();
    bool ConnectUdp();
    bool RegisterUdp(const std::vector<int>& channels);
    bool RegisterTcp(const std::vector<int>& channels);
    void FlushOldData();
    bool SendControlDatagram(uint8_t channel, uint8_t flag, uint16_t port);
    int ReadIndication(IndicationRequest& request);
    int ReadUdpRequest(IndicationRequest& request, uint32_t waitMs);
    bool RequestWaiting() const;
    void PrepareResponse(const IndicationRequest& request);

    Event* StopEvent() const { return m_stopEvent && *m_stopEvent ? m_stopEvent->get() : nullptr; }
    // Exact-length reads and whole writes over the TCP socket; they also end on the stop event.
    // Results: bytes moved, 0 peer closed or reset, -1 socket error, -2 stop event, -3 time-out.
    int ReadExact(uint8_t* out, size_t count, int timeoutMs);
    int WriteAll(const uint8_t* data, size_t count);
    // Reads one registration reply, keeping any request that arrives in between.
    int ReadRegistrationReply(uint8_t reply[16]);
    bool ParseRequestHeader(const uint8_t* header, uint32_t& bodyLength);
    bool TakeRequestBody(const uint8_t* header, uint32_t bodyLength, IndicationRequest& request);
    // A message cut off by silence or by the peer: the stream can no longer be followed.
    void LoseLink(const char* what, int got, size_t wanted);
    // A write that failed or found the unit not reading: the socket is closed and made anew.
    void DropAfterWrite(const char* what);

    bool m_tcp = true;
    bool m_linked = false;
    CCrc m_crc;
    std::string m_tarvexIp;
    uint16_t m_tarvexPort;
    sockaddr_in m_tarvexAddr{};
    const std::unique_ptr<Event>* m_stopEvent;
    TarvexLinkSettings m_settings;

    CCoreSocket m_core; // TCP
    CUDPSocket m_udpSend;
    CUDPSocket m_udpSpare;
    CUDPSocket m_udpRequests;
    std::string m_ownAddress;

    std::deque<Pending> m_pending;
    uint64_t m_quietAt = 0;
    uint64_t m_requestQuietAt = 0; // of the request read last
    uint32_t m_echo1 = 0;
    uint32_t m_echo2 = 0;
    uint32_t m_lastCh = 0;
    uint32_t m_lastReceive = 0;
    uint32_t m_lastSend = 0;
    int m_lastError = 0;
    // Link header, body header and payload in one buffer, so a response leaves in one write.
    std::vector<uint8_t> m_buffer;
};
