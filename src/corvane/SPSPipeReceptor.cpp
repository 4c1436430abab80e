#include "SPSPipeReceptor.h"

#include "Hdlc.h"
#include "PipeReceive.h"
#include "common/Logger.h"
#include "common/PlainText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/socket.h>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr char kReconnect[] = "<Reconnect/>"; // sent with its NUL
constexpr int kPsdType = 0x21;
constexpr size_t kCoreOfPdu = 8; // byte holding the stream bits

bool ReadBinary(pugi::xml_node binary, AudioResponse& out)
{
    long long size = 0;
    long long offset = 0;
    long long seq = 0;
    // Size and offset steer copies: only whole non-negative numbers are taken.
    if (!DecimalWithin(binary.attribute("size").value(), 0, 0x7FFFFFFF, size) ||
        !DecimalWithin(binary.attribute("offset").value(), 0, 0x7FFFFFFF, offset) ||
        !DecimalWithin(binary.attribute("seqNum").value(), -0x80000000LL, 0x7FFFFFFF, seq))
        return false;
    out.size = size;
    out.offset = offset;
    out.seqNum = static_cast<int>(seq);
    return true;
}
} // namespace

int ParseAudioResponse(const char* text, size_t length, const char* who, AudioResponse& out)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(text, length))
    {
        KLOG(kError, "%s bad XML formating: %s", who, "not well-formed");
        return ACR_FAIL;
    }
    pugi::xml_node envelope = doc.child("Sonavex-Envelope");
    if (!envelope)
    {
        KLOG(kError, "%s Sonavex-Envelope issue", who);
        return ACR_FAIL;
    }
    pugi::xml_node message = envelope.child("Kestrom-Message");
    if (!message)
    {
        KLOG(kError, "%s Kestrom-Message issue", who);
        return ACR_FAIL;
    }
    pugi::xml_node response = message.child("content:CommandResponse");
    if (!response && message.child("CloseSession"))
        return ACR_CLOSE;
    const std::string type = response.attribute("type").value();
    if (response && type == "cainfo")
    {
        KLOG(LOGX_LEVEL_DEBUG2, " ca info message to CV --> %s", "(keys withheld)");
        pugi::xml_node keys = response.child("cakeys");
        if (!keys)
        {
            KLOG(kError, "Error, no cakeys element found ");
            return ACR_BAD_KEYS;
        }
        if (!keys.attribute("noOfKeys"))
        {
            KLOG(kError, "Error, no noOfKeys attribute found ");
            return ACR_BAD_KEYS;
        }
        if (std::strcmp(keys.attribute("noOfKeys").value(), "2") != 0)
        {
            KLOG(kError, "Error, number of Keys is not equal to 2 ");
            return ACR_BAD_KEYS;
        }
        long long level = 0;
        if (!DecimalWithin(keys.attribute("caLevel").value(), 0, 0xFF, level))
        {
            KLOG(kError, "Error, no caLevel attribute found ");
            return ACR_BAD_KEYS;
        }
        out.caLevel = static_cast<int>(level);
        int n = 0;
        for (pugi::xml_node key = keys.child("key"); key && n < 2; key = key.next_sibling("key"), ++n)
        {
            long long alfn = 0;
            const std::string cw = key.attribute("cw").value();
            if (!DecimalWithin(key.attribute("alfnExpiration").value(), 0, 0xFFFFFFFFLL, alfn) || cw.empty())
            {
                KLOG(kError, "Error, no caLevel attribute found ");
                return ACR_BAD_KEYS;
            }
            // The builder keeps 32 digits per key: a longer text is refused, never cut.
            if (cw.size() != static_cast<size_t>(PDUB_CW_DIGITS))
            {
                KLOG(kError, "Error, control word %d refused: not %d hexadecimal digits", n + 1,
                     PDUB_CW_DIGITS);
                return ACR_BAD_KEYS;
            }
            out.alfnExp[n] = static_cast<uint32_t>(alfn);
            out.cw[n] = cw;
        }
        if (n != 2)
        {
            KLOG(kError, "Error, number of Keys is not equal to 2 ");
            return ACR_BAD_KEYS;
        }
        KLOG(LOGX_LEVEL_DEBUG1, " CV Received :: alfn1 --> %u :: alfn2 --> %u caLevel --> %d", out.alfnExp[0],
             out.alfnExp[1], out.caLevel);
        return ACR_KEYS;
    }
    pugi::xml_node binary = response.child("Binary");
    if (!response || !binary)
    {
        KLOG(kError, "%s invalid <GetData> response", who);
        return ACR_FAIL;
    }
    if (type == "audio")
    {
        if (std::strcmp(binary.attribute("format").value(), "pcm") != 0)
        {
            KLOG(kError, "%s audio format not pcm", who);
            return ACR_FAIL;
        }
        long long gain = 0;
        if (!ReadBinary(binary, out))
        {
            KLOG(kError, "%s invalid <GetData> response", who);
            return ACR_FAIL;
        }
        if (DecimalWithin(binary.attribute("audioGain").value(), -0x80000000LL, 0x7FFFFFFF, gain))
            out.gain = static_cast<int>(gain);
        return ACR_AUDIO;
    }
    if (type == "psd")
    {
        if (std::strcmp(binary.attribute("format").value(), "id3v2.3") != 0)
        {
            KLOG(kError, "%s tag format not id3v2.3", who);
            return ACR_FAIL;
        }
        if (!ReadBinary(binary, out))
        {
            KLOG(kError, "%s invalid <GetData> response", who);
            return ACR_FAIL;
        }
        return ACR_PSD;
    }
    KLOG(kError, "%s type is not audio or psd", who);
    return ACR_FAIL;
}

SPSPipeReceptor::SPSPipeReceptor(int socket, const AudioPipeRequest& request,
                                 const EncoderEntryPoints& encoder)
    : m_request(request), m_encoder(encoder), m_pcm(kPcmBlock), m_pduOut(kPduBuffer),
      m_psdFrame(kPsdFrameBuffer), m_rx(kMaxReceive)
{
    m_out[0].resize(kOutputBuffer);
    m_out[1].resize(kOutputBuffer);
    m_coreSocket.m_socket = socket;
    // The waits use the stop event also when the exchange runs without the thread (tests).
    m_hStopThreadEvent = std::make_unique<Event>(true, false);
    m_hThreadReadyEvent = std::make_unique<Event>(false, false);
    m_pduQueue.SetLowWaterHook([this] { m_lowWaterEvent.Set(); });
    m_bandwidth = request.corePduSize;
}

SPSPipeReceptor::~SPSPipeReceptor()
{
    JoinThread();
    std::lock_guard lock(m_writeLock);
    if (m_ran)
        m_coreSocket.Close();
}

bool SPSPipeReceptor::InitEncoder()
{
    m_pduQueue.GetSize();
    PduConfig pc;
    pc.programNumber = m_request.programID;
    pc.codecMode = m_request.codecMode;
    pc.corePduSize = m_request.corePduSize;
    pc.enhancedPduSize = m_request.enhancedChannel >= 0 ? m_request.enhancedPduSize : 0;
    pc.genre = m_request.genreID;
    pc.conditionalAccess = m_request.ca;
    if (!m_builder.InitTransport(pc, &m_psd))
        return false;
    m_encoder.SetFormat(PcmFormat{});
    const bool enhanced = m_builder.HasEnhanced();
    const int32_t bytes[2] = {m_builder.BytesPerFrame(0), enhanced ? m_builder.BytesPerFrame(1) : 0};
    const int32_t modes[2] = {m_builder.ChannelMode(0), enhanced ? m_builder.ChannelMode(1) : 0};
    if (m_encoder.Open(bytes, bytes, modes) != 0)
    {
        KLOG(kError, "Encoder Init failed [min:%d max:%d chmode:%d]", bytes[0], bytes[0], modes[0]);
        return false;
    }
    return true;
}

bool SPSPipeReceptor::StartService()
{
    m_ended.Reset();
    return StartThread(1000) || m_ran;
}

bool SPSPipeReceptor::StopService(uint32_t waitMs)
{
    return StopThreadWithin(waitMs, m_ended);
}

bool SPSPipeReceptor::WriteReconnect()
{
    std::lock_guard lock(m_writeLock);
    if (m_coreSocket.m_socket < 0)
        return false;
    return m_coreSocket.BlockingWrite(kReconnect, sizeof kReconnect);
}

void SPSPipeReceptor::NoteOnAir(bool core)
{
    ++m_onAir;
    if (core)
        ++m_coreOnAir;
    m_onAirEvent.Set();
}

void SPSPipeReceptor::NoteLost(bool core, const std::string& why)
{
    {
        std::lock_guard lock(m_faultLock);
        if (m_lostWhy.empty())
            m_lostWhy = why;
    }
    if (core)
    {
        // The mux thread settles core PDUs in the order they were built.
        if (m_firstCoreLost == SIZE_MAX)
            m_firstCoreLost = m_coreOnAir + m_coreLost;
        ++m_coreLost;
    }
    ++m_lost;
    KLOG(kError, "AudioService [ch:P%d name:SPS-%d bw: %d] a PDU is not on air: %s", CoreChannel() + 1,
         ProgramNumber(), m_bandwidth, why.c_str());
    m_onAirEvent.Set();
}

std::string SPSPipeReceptor::LostText()
{
    const size_t lost = m_lost;
    if (lost == 0)
        return {};
    std::lock_guard lock(m_faultLock);
    return std::to_string(lost) + " of the program's PDUs are not on air (" + m_lostWhy + ")";
}

void SPSPipeReceptor::EndForFault(const std::string& reason)
{
    {
        std::lock_guard lock(m_faultLock);
        if (m_faultRaised)
            return;
        m_faultReason = reason;
        m_faultRaised = true;
    }
    m_faultEvent.Set();
}

std::string SPSPipeReceptor::FaultText()
{
    std::lock_guard lock(m_faultLock);
    return m_faultReason + OnAirText();
}

SPSPipeReceptor::OnAirCount SPSPipeReceptor::CountOnAir() const
{
    OnAirCount c;
    c.pdus = m_coreOnAir;
    std::lock_guard lock(m_framesLock);
    c.pdusBuilt = m_coreWhole.size();
    c.pdus = std::min(c.pdus, c.pdusBuilt);
    // Whole frames are counted up to the first PDU the unit did not take: a frame that PDU ended
    // or began is not whole on air, and those after it are not counted one by one.
    const size_t counted = std::min(c.pdus, static_cast<size_t>(m_firstCoreLost));
    c.frames = counted > 0 ? m_coreWhole[counted - 1] : 0;
    c.framesBuilt = m_coreWhole.empty() ? 0 : m_coreWhole.back();
    return c;
}

std::string SPSPipeReceptor::OnAirText() const
{
    const OnAirCount c = CountOnAir();
    char text[200];
    std::snprintf(
        text, sizeof text,
        "; confirmed on air: %zu PDUs, %zu whole frames (%.1f s of audio), of %zu PDUs and %zu frames",
        c.pdus, c.frames, static_cast<double>(c.frames) * 2048.0 / 44100.0, c.pdusBuilt, c.framesBuilt);
    return text;
}

std::string SPSPipeReceptor::OnAirAttributes() const
{
    const OnAirCount c = CountOnAir();
    char text[200];
    std::snprintf(text, sizeof text,
                  " pdus=\"%zu\" frames=\"%zu\" seconds=\"%.1f\" pduTotal=\"%zu\" frameTotal=\"%zu\"", c.pdus,
                  c.frames, static_cast<double>(c.frames) * 2048.0 / 44100.0, c.pdusBuilt, c.framesBuilt);
    return text;
}

bool SPSPipeReceptor::SendOnAir(bool complete)
{
    std::string notice =
        "<OnAir" + OnAirAttributes() + " complete=\"" + (complete ? "true" : "false") + "\"/>";
    notice.push_back('\0');
    // Short notices on a pipe that carries nothing else once the client has closed: never waited
    // for, so that the last one also leaves while the service is being stopped.
    std::lock_guard lock(m_writeLock);
    return m_coreSocket.m_socket >= 0 &&
           ::send(m_coreSocket.m_socket, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(notice.size());
}

void SPSPipeReceptor::SendFailNotice(const std::string& reason)
{
    KLOG(kError, "AudioService [ch:P%d name:SPS-%d bw: %d] pipe ended: %s", CoreChannel() + 1,
         ProgramNumber(), m_bandwidth, reason.c_str());
    std::string notice = "<Fail reason=\"";
    for (char c : reason)
    {
        // The reasons are made here, but escaped all the same.
        if (c == '&')
            notice += "&amp;";
        else if (c == '<')
            notice += "&lt;";
        else if (c == '"')
            notice += "&quot;";
        else
            notice += c;
    }
    notice += '"';
    notice += OnAirAttributes() + "/>";
    notice.push_back('\0');
    // A short notice into a connection that is ending: never waited for.
    std::lock_guard lock(m_writeLock);
    if (m_coreSocket.m_socket >= 0)
        (void)::send(m_coreSocket.m_socket, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void SPSPipeReceptor::AwaitOnAir(const std::string& shortfall)
{
    // The client asked to end and waits to hear how it went: an OnAir notice tells it how much the
    // unit has taken, and one marked complete that the whole program has; a Fail notice tells it
    // why not. The unit takes one PDU per frame number.
    constexpr uint64_t kNoProgressMs = 30000;
    size_t seen = m_onAir;
    size_t told = static_cast<size_t>(-1);
    uint64_t since = GetTickCount64();
    for (;;)
    {
        if (m_faultRaised)
        {
            SendFailNotice(FaultText());
            return;
        }
        const size_t onAir = m_onAir;
        if (onAir + m_lost >= m_pushed)
        {
            const std::string lost = LostText();
            if (!shortfall.empty())
                SendFailNotice(shortfall + (lost.empty() ? "" : "; " + lost) + OnAirText());
            else if (!lost.empty())
                SendFailNotice(lost + OnAirText());
            else
            {
                KLOG(LOGX_LEVEL_INFO,
                     "AudioService [ch:P%d name:SPS-%d bw: %d] program on air to its end: %s",
                     CoreChannel() + 1, ProgramNumber(), m_bandwidth, OnAirText().c_str() + 2);
                SendOnAir(true);
            }
            return;
        }
        if (onAir != told)
        {
            // Told as it goes, so that a client whose broker or multiplexer goes away knows how
            // much went.
            if (!SendOnAir(false))
                return; // nobody left to tell
            told = onAir;
        }
        pollfd fds[4] = {{m_hStopThreadEvent->Fd(), POLLIN, 0},
                         {m_coreSocket.m_socket, POLLRDHUP, 0},
                         {m_faultEvent.Fd(), POLLIN, 0},
                         {m_onAirEvent.Fd(), POLLIN, 0}};
        const int n = ::poll(fds, 4, 200);
        if (n < 0 && errno != EINTR)
            return;
        if (n > 0 && (fds[3].revents & POLLIN))
            m_onAirEvent.Wait(0);
        if (m_faultRaised)
            continue; // told at the top of the loop, before the stop that follows a fault
        if (n > 0 && (fds[0].revents & POLLIN) && CheckStopEvent())
        {
            // The mux thread removes a program once its last PDU is on air: that stop may come
            // before this thread has said so.
            if (m_onAir + m_lost < m_pushed)
                SendFailNotice("Corvane stopped the program before its last PDUs went on air" + OnAirText());
            else if (!LostText().empty())
                SendFailNotice(LostText() + OnAirText());
            else if (shortfall.empty())
                SendOnAir(true);
            else
                SendFailNotice(shortfall + OnAirText());
            return;
        }
        if (n > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return; // nobody left to tell; the PDUs still go on air
        if (m_onAir != seen)
        {
            seen = m_onAir;
            since = GetTickCount64();
        }
        else if (GetTickCount64() - since > kNoProgressMs)
        {
            SendFailNotice("the unit took none of the program's PDUs for 30 s" + OnAirText());
            return;
        }
    }
}

void SPSPipeReceptor::SendReconnect()
{
    KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw:%d] sending reconnect req", CoreChannel() + 1,
         ProgramNumber(), m_bandwidth);
    m_reconnectSent = true;
    try
    {
        // The count so far goes first: the unit takes nothing more of this pipe.
        SendOnAir(false);
        WriteReconnect();
    }
    catch (int)
    {
        // The pipe's own thread sees the closed connection and ends.
    }
}

bool SPSPipeReceptor::ClassThreadProc()
{
    m_ran = true;
    if (m_socketTaken)
        *m_socketTaken = true;
    m_hThreadReadyEvent->Set();
    int primary = -1;
    if (m_mode >= 1 && m_mode <= 3)
        primary = 0;
    else if (m_mode == 5 || m_mode == 6)
        primary = 1;
    if (primary < 0)
    {
        KLOG(kError, "AudioService [ch:P%d name:SPS-%d bw:%d] Stopped: invalid mode id: %d !!!",
             CoreChannel() + 1, ProgramNumber(), m_bandwidth, m_mode);
    }
    else
    {
        const bool onPrimary = CoreChannel() == primary;
        m_lowWater = onPrimary ? 3 : 24;
        m_frameThreshold = onPrimary ? 40 : 12;
        m_pduQueue.SetLowWater(m_lowWater);
        m_enhancedQueue.SetLowWater(m_lowWater);
        KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw: %d] LWM %d Started", CoreChannel() + 1,
             ProgramNumber(), m_bandwidth, m_lowWater);
        bool stopped = false;
        try
        {
            bool run = true;
            while (run)
            {
                const WaitWhat what = WaitForWork();
                switch (what)
                {
                case kWaitLowWater:
                    run = ProcessFrames() != 0;
                    break;
                case kWaitSocket:
                    run = ReceiveMore() < 0;
                    break;
                case kWaitFault:
                    run = false;
                    break;
                default:
                    stopped = what == kWaitStop;
                    run = false;
                    break;
                }
            }
        }
        catch (int code)
        {
            // A stop or a failed socket call: the pipe ends below.
            stopped = code == 0;
        }
        // A stopped service is being removed with its queue; a pipe whose peer ended goes out whole;
        // a program that cannot go on air ends at once, and its client is told why.
        try
        {
            if (m_faultRaised)
                SendFailNotice(FaultText());
            else if (!stopped)
            {
                const bool whole = FlushAtEnd();
                // No more PDUs come: the mux thread starts a program that is shorter than its
                // low-water mark and drains the rest.
                m_pduQueue.SetPipeEnded(true);
                m_enhancedQueue.SetPipeEnded(true);
                if (m_closeAsked)
                    AwaitOnAir(whole ? std::string() : "the program's last frames could not be packed");
            }
        }
        catch (int)
        {
            // Stopped while waiting: the pipe ends below.
        }
    }
    // A replaced pipe's final count: its last PDUs went on air, or were dropped with the channel.
    if (m_reconnectSent && !m_faultRaised)
        SendOnAir(false);
    {
        std::lock_guard lock(m_writeLock);
        m_coreSocket.Close();
    }
    m_encoder.Close();
    m_pduQueue.SetPipeEnded(true);
    m_enhancedQueue.SetPipeEnded(true);
    KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw: %d] Stopped", CoreChannel() + 1,
         ProgramNumber(), m_bandwidth);
    m_ended.Set();
    m_hThreadReadyEvent->Set();
    return true;
}

SPSPipeReceptor::WaitWhat SPSPipeReceptor::WaitForWork()
{
    pollfd fds[5] = {{m_hStopThreadEvent->Fd(), POLLIN, 0},
                     {m_coreSocket.m_socket, POLLIN | POLLRDHUP, 0},
                     {m_lowWaterEvent.Fd(), POLLIN, 0},
                     {m_faultEvent.Fd(), POLLIN, 0},
                     {m_onAirEvent.Fd(), POLLIN, 0}};
    for (;;)
    {
        const int n = ::poll(fds, 5, -1);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return kWaitFailed;
        }
        if ((fds[4].revents & POLLIN) && m_onAirEvent.Wait(0))
        {
            // The unit took a PDU while the queue is full: the broker hears it now, not at the
            // next request.
            const size_t onAir = m_onAir;
            if (onAir != m_toldOnAir && SendOnAir(false))
                m_toldOnAir = onAir;
        }
        // A fault goes first: the mux thread stops a failed program right after raising it.
        if ((fds[3].revents & POLLIN) || m_faultRaised)
            return kWaitFault;
        if ((fds[0].revents & POLLIN) && CheckStopEvent())
            return kWaitStop;
        if (fds[1].revents != 0)
            return kWaitSocket;
        if ((fds[2].revents & POLLIN) && m_lowWaterEvent.Wait(0))
            return kWaitLowWater;
    }
}

int SPSPipeReceptor::ReceiveMore()
{
    if (m_rxLength == m_rx.size())
    {
        KLOG(kError,
             "AudioService [ch:P%d name:SPS-%d bw:%d] GetContent recv failed totalSize %d > %d maxSize",
             CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(m_rxLength) + 1,
             static_cast<int>(kMaxReceive));
        return ACR_FAIL;
    }
    int size = static_cast<int>(m_rx.size() - m_rxLength);
    const int status = m_coreSocket.ReadStatus(m_rx.data() + m_rxLength, &size, 10);
    if (status == CCoreSocket::STATUS_DATA && size > 0)
    {
        m_rxLength += static_cast<size_t>(size);
        return -1;
    }
    if (status == CCoreSocket::STATUS_TIMEOUT)
        return -1;
    if (status == CCoreSocket::STATUS_DATA)
        KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw:%d] <GetData> rsp read failed",
             CoreChannel() + 1, ProgramNumber(), m_bandwidth);
    else
        KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw:%d] read failed ret: %d",
             CoreChannel() + 1, ProgramNumber(), m_bandwidth, status);
    return ACR_FAIL;
}

bool SPSPipeReceptor::FindEnvelope(size_t& start, size_t& end) const
{
    return FindPipeEnvelope(m_rx.data(), m_rxLength, start, end);
}

void SPSPipeReceptor::Consume(size_t count)
{
    ConsumeReceived(m_rx, m_rxLength, count);
}

void SPSPipeReceptor::SetLastResult(int code, std::string text)
{
    m_lastCode = code;
    m_lastText = std::move(text);
}

bool SPSPipeReceptor::SendGetData()
{
    // What the unit took since the last request goes first, so that a client whose broker or
    // multiplexer goes away while it feeds knows how much went on air.
    const size_t onAir = m_onAir;
    if (onAir != m_toldOnAir && SendOnAir(false))
        m_toldOnAir = onAir;
    // The texts hold only letters, digits, blanks and colons: nothing to escape.
    std::string request = "<GetData expectBW=\"8192\"><lastResult errorCode=\"" + std::to_string(m_lastCode) +
                          "\">" + m_lastText + "</lastResult></GetData>";
    request.push_back('\0');
    std::lock_guard lock(m_writeLock);
    return m_coreSocket.BlockingWrite(request.data(), static_cast<int>(request.size()));
}

int SPSPipeReceptor::GetContent(std::vector<uint8_t>& packet, int& sequence)
{
    char who[96];
    std::snprintf(who, sizeof who, "AudioService [ch:P%d name:SPS-%d bw:%d]", CoreChannel() + 1,
                  ProgramNumber(), m_bandwidth);
    if (!SendGetData())
    {
        KLOG(LOGX_LEVEL_INFO, "%s <GetData> req socket write failed", who);
        return ACR_FAIL;
    }
    size_t start = 0;
    size_t end = 0;
    while (!FindEnvelope(start, end))
    {
        if (m_faultRaised)
            return ACR_FAIL;
        const int r = ReceiveMore();
        if (r >= 0)
            return r;
    }
    AudioResponse response;
    const int parsed = ParseAudioResponse(m_rx.data() + start, end - start, who, response);
    // A NUL ends the envelope text; it is not part of what follows.
    const size_t past = end < m_rxLength && m_rx[end] == '\0' ? end + 1 : end;
    if (parsed == ACR_KEYS)
    {
        Consume(past);
        if (!m_builder.SetKeys(response.caLevel, response.alfnExp[0], response.cw[0].c_str(),
                               response.alfnExp[1], response.cw[1].c_str()))
            return ACR_BAD_KEYS;
        return ACR_KEYS;
    }
    if (parsed == ACR_BAD_KEYS)
    {
        Consume(past);
        return ACR_BAD_KEYS;
    }
    if (parsed == ACR_CLOSE)
    {
        KLOG(LOGX_LEVEL_INFO, "%s session closed by the client", who);
        m_closeAsked = true;
        return ACR_FAIL;
    }
    if (parsed == ACR_FAIL || response.size == 0)
    {
        KLOG(kError, "%s ParseResponse failed ret: %d size: %d", who, parsed,
             static_cast<int>(response.size));
        return ACR_FAIL;
    }
    // Size and offset come from the peer: the whole attachment must lie inside the buffer.
    const int64_t need = static_cast<int64_t>(end) + response.offset + response.size;
    if (need > static_cast<int64_t>(kMaxReceive))
    {
        KLOG(kError, "%s GetContent recv failed totalSize %d > %d maxSize", who,
             static_cast<int>(std::min<int64_t>(need, 0x7FFFFFFF)), static_cast<int>(kMaxReceive));
        return ACR_FAIL;
    }
    while (static_cast<int64_t>(m_rxLength) < need)
    {
        if (m_faultRaised)
            return ACR_FAIL;
        const int r = ReceiveMore();
        if (r >= 0)
            return r;
    }
    const char* from = m_rx.data() + end + response.offset;
    packet.assign(from, from + response.size);
    sequence = response.seqNum;
    Consume(static_cast<size_t>(need));
    if (parsed == ACR_AUDIO)
        m_builder.SetGain(response.gain);
    KLOG(LOGX_LEVEL_DEBUG3, "%s got <GetData> rsp", who);
    SetLastResult(0, "NO ERROR");
    return parsed;
}

bool SPSPipeReceptor::BuildAndQueuePdu()
{
    const size_t before = m_builder.FrameCount(0);
    const size_t n = m_builder.BuildNext(m_pduOut.data(), m_pduOut.size());
    if (n == 0)
        return false;
    // Each stream has its own queue, so the unit may ask the core and the enhanced channel in
    // whatever order its schedule has without the two drifting apart.
    const int stream = n > kCoreOfPdu ? (m_pduOut[kCoreOfPdu] >> 4) & 3 : 0;
    if (stream != 1)
    {
        // Whole frames only: a frame whose rest waits for the next PDU is not yet on air with this one.
        const size_t after = m_builder.FrameCount(0);
        m_coreTaken += before > after ? before - after : 0;
        const size_t whole = m_coreTaken - (m_builder.CarriesFragment(0) ? 1 : 0);
        std::lock_guard lock(m_framesLock);
        m_coreWhole.push_back(whole);
    }
    ++m_pushed;
    (stream == 1 ? m_enhancedQueue : m_pduQueue).Push(m_pduOut.data(), static_cast<uint32_t>(n));
    KLOG(LOGX_LEVEL_DEBUG3, "AS [ch:P%d name:SPS-%d bw:%d] mid CAFQ size --> %d PDUQ size --> %d",
         CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(m_builder.FrameCount(0)),
         static_cast<int>(m_pduQueue.QueuedBytes()));
    return true;
}

bool SPSPipeReceptor::FlushAtEnd()
{
    if (m_encoder.IsOpen())
    {
        uint8_t* const outputs[2] = {m_out[0].data(), m_out[1].data()};
        if (m_pcmBytes > 0)
        {
            SwapChannels(m_pcmBytes);
            int32_t sizes[2] = {static_cast<int32_t>(kOutputBuffer), static_cast<int32_t>(kOutputBuffer)};
            if (m_encoder.Encode(m_pcm.data(), m_pcmBytes, outputs, sizes) == 0)
                QueueEncoderOutput(sizes);
            else
                KLOG(kError, "Encode failed for pcm buff (%d)", static_cast<int>(m_pcmBytes));
            m_pcmBytes = 0;
        }
        // The encoder gives back one frame per call; its delay is a few frames.
        for (int guard = 0; guard < 64; ++guard)
        {
            int32_t sizes[2] = {static_cast<int32_t>(kOutputBuffer), static_cast<int32_t>(kOutputBuffer)};
            if (m_encoder.Flush(outputs, sizes) != 1)
                break;
            QueueEncoderOutput(sizes);
        }
    }
    const size_t held = m_builder.FrameCount(0);
    // Every frame left goes into PDUs now: the last one is short. A keyed program that never saw
    // a frame number builds none, so the loop also ends when nothing is built.
    int pdus = 0;
    while (m_builder.HoldsAudio() && pdus < 64 && BuildAndQueuePdu())
        ++pdus;
    KLOG(LOGX_LEVEL_INFO,
         "AudioService [ch:P%d name:SPS-%d bw: %d] end of program: %d frames in %d last PDUs",
         CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(held), pdus);
    if (!m_builder.HoldsAudio())
        return true;
    KLOG(kError, "AudioService [ch:P%d name:SPS-%d bw: %d] %d frames left unsent at the end of the program",
         CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(m_builder.FrameCount(0)));
    return false;
}

int SPSPipeReceptor::ProcessFrames()
{
    KLOG(LOGX_LEVEL_DEBUG3, "AS [ch:P%d name:SPS-%d bw:%d] top CAFQ size --> %d PDUQ size --> %d",
         CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(m_builder.FrameCount(0)),
         static_cast<int>(m_pduQueue.QueuedBytes()));
    if (m_draining && !m_reconnectRequested)
        return 1;
    std::vector<uint8_t> packet;
    while (m_builder.FrameCount(0) < kMaxCoreFrames || m_draining)
    {
        if (m_faultRaised)
            return 0;
        if (m_draining)
        {
            // Whole PDUs only, then the broker is asked for a new pipe.
            if (m_builder.FrameCount(0) > 0)
            {
                BuildAndQueuePdu();
                continue;
            }
            KLOG(LOGX_LEVEL_INFO, "AudioService [ch:P%d name:SPS-%d bw:%d] sending reconnect req",
                 CoreChannel() + 1, ProgramNumber(), m_bandwidth);
            WriteReconnect();
            m_reconnectSent = true;
            m_reconnectRequested = false;
            return 1;
        }
        if (m_builder.FrameCount(0) >= m_frameThreshold && m_pduQueue.IsAtLowWater() && m_builder.HasAlfn())
        {
            BuildAndQueuePdu();
            if (m_reconnectRequested && m_builder.ReadyToReconnect())
            {
                m_draining = true;
                continue;
            }
        }
        int sequence = 0;
        switch (GetContent(packet, sequence))
        {
        case ACR_FAIL:
            return 0;
        case ACR_AUDIO:
            ProcessPcm(packet);
            KLOG(LOGX_LEVEL_DEBUG3, "AS [ch:P%d name:SPS-%d bw:%d] low CAFQ size --> %d PDUQ size --> %d",
                 CoreChannel() + 1, ProgramNumber(), m_bandwidth, static_cast<int>(m_builder.FrameCount(0)),
                 static_cast<int>(m_pduQueue.QueuedBytes()));
            // A pipe starved by its feeder builds each PDU as soon as the threshold is held, so the
            // count a PDU leaves behind may never make whole PDUs: the count a frame brings counts too.
            if (m_reconnectRequested && !m_draining && m_builder.ReadyToReconnect())
                m_draining = true;
            break;
        case ACR_PSD:
            PsdToHdlc(packet, 0);
            break;
        case ACR_KEYS:
            continue;
        default:
            sequence = 0;
            break;
        }
        if (sequence != m_expectedSeq)
            KLOG_REPEAT(kError,
                        "AudioService [ch:P%d name:SPS-%d bw:%d] seq no. mismatch (act) %d != %d (exp)",
                        CoreChannel() + 1, ProgramNumber(), m_bandwidth, sequence, m_expectedSeq);
        m_expectedSeq = sequence + 1;
    }
    if (m_pduQueue.IsAtLowWater() && m_builder.HasAlfn())
        BuildAndQueuePdu();
    return 1;
}

bool SPSPipeReceptor::ProcessPcm(const std::vector<uint8_t>& packet)
{
    size_t n = packet.size();
    if (n > kPcmBlock)
    {
        char text[128];
        std::snprintf(text, sizeof text, "Too Many Bytes expected %4d :: got %4d",
                      static_cast<int>(kPcmBlock), static_cast<int>(n));
        SetLastResult(1, text);
        n = kPcmBlock;
    }
    const size_t first = std::min(n, kPcmBlock - m_pcmBytes);
    std::memcpy(m_pcm.data() + m_pcmBytes, packet.data(), first);
    m_pcmBytes += first;
    bool ok = true;
    if (m_pcmBytes == kPcmBlock)
    {
        if (!EncodeBlock())
        {
            KLOG(kError, "Encode failed for pcm buff (%d)", static_cast<int>(kPcmBlock));
            ok = false;
        }
        m_pcmBytes = 0;
        const size_t rest = n - first;
        std::memcpy(m_pcm.data(), packet.data() + first, rest);
        m_pcmBytes = rest;
    }
    return ok;
}

void SPSPipeReceptor::SwapChannels(size_t bytes)
{
    // The PCM arrives with the two channels the other way round.
    for (size_t i = 0; i + 4 <= bytes; i += 4)
    {
        std::swap(m_pcm[i], m_pcm[i + 2]);
        std::swap(m_pcm[i + 1], m_pcm[i + 3]);
    }
}

void SPSPipeReceptor::QueueEncoderOutput(const int32_t sizes[2])
{
    const size_t core = static_cast<size_t>(std::clamp<int32_t>(sizes[0], 0, kOutputBuffer));
    const size_t enhanced = static_cast<size_t>(std::clamp<int32_t>(sizes[1], 0, kOutputBuffer));
    m_builder.QueueFrames(m_out[0].data(), core, m_out[1].data(), enhanced);
}

bool SPSPipeReceptor::EncodeBlock()
{
    SwapChannels(kPcmBlock);
    uint8_t* const outputs[2] = {m_out[0].data(), m_out[1].data()};
    int32_t sizes[2] = {static_cast<int32_t>(kOutputBuffer), static_cast<int32_t>(kOutputBuffer)};
    if (m_encoder.Encode(m_pcm.data(), kPcmBlock, outputs, sizes) != 0)
        return false;
    QueueEncoderOutput(sizes);
    return true;
}

bool SPSPipeReceptor::PsdToHdlc(const std::vector<uint8_t>& packet, int mode)
{
    if (packet.size() < 3)
        return false;
    const int program = ProgramNumber();
    HdlcFrameHeader header;
    header.type = kPsdType;
    header.port = static_cast<uint16_t>(program >= 1 && program <= 7 ? 0x5200 + program : 0x5100);
    header.sequence = m_psdCounter;
    header.payload = packet.data();
    header.payloadLength = packet.size();
    // The escaped frame of a long tag can outgrow the frame buffer: refuse it whole.
    const size_t length = hdlc_frame_length(header);
    if (length == 0 || length > m_psdFrame.size())
    {
        KLOG(kError,
             "AudioService [ch:P%d name:SPS-%d bw:%d] PSD of %d bytes refused: its frame exceeds %d bytes",
             CoreChannel() + 1, program, m_bandwidth, static_cast<int>(packet.size()),
             static_cast<int>(m_psdFrame.size()));
        return false;
    }
    std::fill(m_psdFrame.begin(), m_psdFrame.end(), 0);
    const size_t built = hdlc_build_frame(header, m_psdFrame.data(), m_psdFrame.size());
    KLOG(LOGX_LEVEL_DEBUG3, "AudioService [ch:P%d name:SPS-%d bw:%d] HDLC frame size = %d bytes",
         CoreChannel() + 1, program, m_bandwidth, static_cast<int>(built));
    m_psd.SetContent(m_psdFrame.data(), static_cast<int>(built), mode == 0);
    m_psdCounter = static_cast<uint16_t>(m_psdCounter >= 0xFFFE ? 0 : m_psdCounter + 1);
    return true;
}
