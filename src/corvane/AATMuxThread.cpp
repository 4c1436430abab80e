#include "AATMuxThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <poll.h>

#include <pugixml.hpp>

#include "LittleEndian.h"
#include "Logger.h"
#include "ThreadPriority.h"

namespace
{
using LittleEndian::PutU32;
using Clock = std::chrono::steady_clock;

// Bits 4-5 of PDU byte 8: 0 core stream, 1 enhanced stream.
constexpr size_t kStreamByte = 8;
} // namespace

AATMuxThread::AATMuxThread(std::string tarvexIp, uint16_t tarvexPort, bool udp, MuxSettings settings)
    : m_settings(std::move(settings)), m_tarvexIp(tarvexIp),
      m_link(tarvexIp, tarvexPort, &m_hStopThreadEvent, m_settings.link)
{
    m_link.SetUdpMode(udp);
    ReadCamPort();
    if (m_camSocket.Connect("127.0.0.1", m_camPort) != S_OK)
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "frame-number socket to 127.0.0.1:%u failed", m_camPort);
}

AATMuxThread::~AATMuxThread()
{
    m_stopFlag = true;
    JoinThread();
}

void AATMuxThread::ReadCamPort()
{
    pugi::xml_document doc;
    unsigned long port = 0;
    if (doc.load_file(m_settings.kestromCfgPath.c_str()))
    {
        pugi::xml_attribute a = doc.child("KVB").child("BN").attribute("camPort");
        if (a)
            port = a.as_uint(0);
    }
    if (port == 0 || port > 0xFFFF)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "<BN port=\"1010\" camPort=\"1011\"> entry is missing");
        port = kDefaultCamPort;
    }
    m_camPort = static_cast<uint16_t>(port);
}

bool AATMuxThread::CountMissedIndication()
{
    int v = m_missed.load();
    while (v <= 10)
        if (m_missed.compare_exchange_weak(v, v + 1))
            return true;
    return false;
}

namespace
{
// A synchronisation waits for the unit to restart; one that never sends its configuration is
// over for the mux after this long.
constexpr int64_t kSyncHoldMs = 120000;

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool AATMuxThread::SyncUnderWay() const
{
    const int64_t since = m_syncStartedMs;
    return since != 0 && SteadyMs() - since < kSyncHoldMs;
}

bool AATMuxThread::WaitReadyToReconfig(uint32_t timeoutMs)
{
    m_syncStartedMs = SteadyMs();
    m_readyToReconfig.Reset();
    return m_readyToReconfig.Wait(timeoutMs);
}

void AATMuxThread::SetConfiguration(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_configTextLock);
    m_configText = text;
}

void AATMuxThread::GetLinkStatus(std::string& protocol, bool& linked, int& attempts)
{
    protocol = m_link.IsUdp() ? "UDP" : "TCP";
    attempts = m_attempts;
    std::lock_guard<std::recursive_mutex> g(m_cs);
    linked = m_linkedStatus && m_indications[0].lastAlfn != 0;
}

void AATMuxThread::GetServiceStatus(std::vector<MuxServiceStatus>& list)
{
    list.clear();
    std::lock_guard<std::recursive_mutex> g(m_cs);
    for (auto& [port, pipe] : m_data)
        list.push_back({pipe->Channel(), port, pipe->Bandwidth(), pipe->Rate(), true});
    for (auto& [program, entry] : m_audio)
        list.push_back({entry.service->CoreChannel() + 1, program, entry.bandwidth,
                        static_cast<int>(entry.service->PduQueue().ByteRate()), false});
}

std::vector<int> AATMuxThread::ChannelKeys() const
{
    std::vector<int> keys;
    for (auto& kv : m_channelMap)
        keys.push_back(kv.first);
    return keys;
}

std::vector<int> AATMuxThread::ConfiguredChannels()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    return ChannelKeys();
}

bool AATMuxThread::ClassThreadProc()
{
    try
    {
        m_missed = 0;
        // The unit airs a frame without Kestrom's content when an answer is late: the answers
        // come before the pipes' refills and everything else the process does.
        const ThreadPriority priority = RaiseCurrentThreadPriority();
        KLOG(LOGX_LEVEL_INFO, "AATMux thread runs at %s priority", ThreadPriorityText(priority));
        // Administrator's configuration is here before this thread starts, and the listener starts
        // once it is ready: the layout and mode are taken now, so a pipe that comes while the link
        // to the unit is still being made finds them. The first connect registers the channels.
        if (m_reconfig)
        {
            m_configHanded.Reset();
            ReconfigCV();
            m_syncStartedMs = 0;
        }
        m_hThreadReadyEvent->Set();
        m_stopFlag = false;
        m_alfnToggle = true;
        m_watchArmed = false;
        std::vector<uint8_t> scratch(kScratchSize);
        // The unit asks every channel of a block back to back. Upkeep, and with it the pipes' refills
        // the answers asked for, waits until the whole block is answered (or burstGapMs after its first
        // answer when a channel does not ask), so that the pipe threads do not run beside the burst.
        const auto burstGap = std::chrono::milliseconds(m_settings.burstGapMs);
        bool burstOpen = false;
        Clock::time_point upkeepDue{};

        std::vector<int> keys = ConfiguredChannels();
        if (m_link.Connect(keys) == 1)
        {
            KLOG(LOGX_LEVEL_INFO, "successfully  connected with Tarvex(%s)", m_tarvexIp.c_str());
            ArmWatchdog();
        }

        while (!m_stopFlag)
        {
            // Applied also while the link is down (the unit restarting): new pipes need the mode,
            // and the channels go to the unit when it is reached again.
            if (m_reconfig)
            {
                m_configHanded.Reset();
                ReconfigCV();
                // The synchronisation's configuration is taken: a program it left no room is
                // told so by the reconfiguration, one that still does not fit is out of step.
                m_syncStartedMs = 0;
                KLOG(LOGX_LEVEL_DEBUG1, "end of reconfig CV");
            }
            uint32_t wait = m_settings.linkedWaitMs;
            if (!m_link.IsLinked())
            {
                {
                    std::lock_guard<std::recursive_mutex> g(m_cs);
                    m_indications = {};
                }
                keys = ConfiguredChannels();
                if (!m_link.IsUdp())
                {
                    int rc = m_link.Connect(keys);
                    if (rc == -1)
                    {
                        m_stopFlag = true;
                        break;
                    }
                    ++m_attempts;
                    if (rc == 1)
                    {
                        KLOG(LOGX_LEVEL_INFO, "successfully  connected with Tarvex(%s)", m_tarvexIp.c_str());
                        ArmWatchdog();
                    }
                    else
                        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "trying to connect to Tarvex(%s)",
                             m_tarvexIp.c_str());
                }
                else if (m_link.Connect(keys) == 1)
                    ArmWatchdog();
                wait = m_settings.unlinkedWaitMs;
            }
            m_linkedStatus = m_link.IsLinked();

            Event* stop = m_hStopThreadEvent.get();
            pollfd fds[2] = {{stop->Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
            nfds_t count = 1;
            if (!m_link.IsLinked())
            {
                // A configuration handed over meanwhile is applied at once, not after the wait.
                fds[1].fd = m_configHanded.Fd();
                count = 2;
            }
            else
            {
                fds[1].fd = m_link.WaitFd();
                count = 2;
                if (m_link.HasPendingRequest())
                    wait = 0;
                else if (burstOpen)
                {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(upkeepDue - Clock::now());
                    wait = static_cast<uint32_t>(std::clamp<long long>(left.count(), 0, wait));
                }
            }
            int ready = ::poll(fds, count, static_cast<int>(wait));
            if (ready > 0 && (fds[0].revents & POLLIN))
            {
                m_stopFlag = true;
                break;
            }
            // Only a wake-up: the flag says what to apply, at the top of the loop.
            if (fds[1].fd == m_configHanded.Fd())
                m_configHanded.Reset();
            else if (ready >= 0 && !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                m_link.NoteQuiet(); // what comes next came after this look
            bool readable = m_link.HasPendingRequest() || (ready > 0 && fds[1].fd == m_link.WaitFd() &&
                                                           (fds[1].revents & (POLLIN | POLLHUP | POLLERR)));
            if (readable && m_link.IsLinked())
            {
                IndicationRequest request;
                uint8_t* payload = nullptr;
                int rc = m_link.ReadRequest(request, payload);
                if (rc == TarvexLink::kRequest)
                {
                    ServeRequest(request, payload, scratch.data());
                    if (BlockAnswered(request))
                        burstOpen = false;
                    else if (!burstOpen)
                    {
                        burstOpen = true;
                        upkeepDue = Clock::now() + burstGap;
                    }
                }
                else if (rc == TarvexLink::kStopped)
                {
                    m_stopFlag = true;
                    break;
                }
            }
            // Upkeep waits while the unit's next request is already here: its burst comes first.
            if (!m_link.HasPendingRequest() && (!burstOpen || Clock::now() >= upkeepDue))
            {
                burstOpen = false;
                ProcessDataServices();
            }
            if (m_watchArmed && m_missed > 10)
                DropSilentLink();
        }

        m_link.Close();
        StopAllServices();
        m_linkedStatus = false;
        KLOG(LOGX_LEVEL_INFO, "AATMux Thread Stopped");
    }
    catch (const std::exception& e)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "AATMux thread failed: %s", e.what());
    }
    catch (...)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "AATMux thread failed");
    }
    m_hThreadReadyEvent->Set();
    return true;
}

void AATMuxThread::ArmWatchdog()
{
    // From the connection on, not from the first good request: a peer that connects and never
    // asks properly must not hold the link.
    m_missed = 0;
    m_watchArmed = true;
}

void AATMuxThread::DropSilentLink()
{
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
         "No tarvex indications for 10 seconds. CV disconnects with tarvex/exciter");
    if (!m_link.IsUdp())
        m_link.CloseSocket();
    m_link.ClearLinked();
    m_watchArmed = false;
    if (!m_link.IsUdp())
        m_link.ResetSocket();
}

void AATMuxThread::ServeRequest(const IndicationRequest& request, uint8_t* payload, uint8_t* scratch)
{
    // The channel comes from the network: it indexes the indication table only once checked.
    if (request.ch >= kChannels)
    {
        KLOG(LOGX_LEVEL_DEBUG1, "fixed ind on wrong channel:P%d ", static_cast<int>(request.ch + 1));
        m_link.SendResponse(0);
        return;
    }
    if (CheckIndication(request))
        m_watchArmed = true;
    if (request.bc != 0)
        m_alfnToggle = true;
    else if (m_alfnToggle)
    {
        uint8_t datagram[4];
        PutU32(datagram, request.alfn);
        m_camSocket.Send(datagram, sizeof(datagram));
        m_alfnToggle = false;
    }
    else
        m_alfnToggle = true;
    // Requests that came meanwhile are taken now: the time this one waited counts from before them.
    m_link.TakeWaiting();
    const uint32_t waited = m_link.WaitedMs();
    if (waited > m_settings.answerWithinMs)
    {
        // After a stall the unit may have aired this block already: content put in it would be
        // lost, and a PDU in it claimed on air without being there. It goes in a later answer.
        KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
                    "channel:P%d request [alfn:%08X bc:%d] waited up to %u ms, longer than the unit waits "
                    "(%u ms): answered without content",
                    static_cast<int>(request.ch + 1), request.alfn, static_cast<int>(request.bc), waited,
                    m_settings.answerWithinMs);
        m_link.SendResponse(0);
        return;
    }
    int n = BuildIndicationResponse(request, payload, scratch);
    if (request.bc == 0 && AddReconfiguredServices())
        m_readyToReconfig.Set();
    // A program's PDU counts as on air only once the response that carries it has left whole, in
    // time for the unit: its client is told no more than the unit took.
    if (m_link.SendResponse(n))
    {
        const uint32_t late = m_link.WaitedMs();
        if (n > 0 && late > m_settings.answerWithinMs)
            LoseFramed(request, late, n);
        else
            ConfirmFramed();
    }
    m_framed.clear();
    StopReplaced();
}

void AATMuxThread::LoseFramed(const IndicationRequest& request, uint32_t waitedMs, int length)
{
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR,
         "channel:P%d response [alfn:%08X bc:%d] of %d bytes left %u ms after its request, later than the "
         "unit waits (%u ms): its %d audio PDUs and data are not on air",
         static_cast<int>(request.ch + 1), request.alfn, static_cast<int>(request.bc), length, waitedMs,
         m_settings.answerWithinMs, static_cast<int>(m_framed.size()));
    std::lock_guard<std::recursive_mutex> g(m_cs);
    for (const Framed& f : m_framed)
    {
        if (FramedServiceCurrent(f))
            f.service->NoteLost(f.core, "its PDU in the response to the unit's request of alfn " +
                                            std::to_string(request.alfn) + " left " +
                                            std::to_string(waitedMs) +
                                            " ms after the request, after the unit had given up on it");
    }
}

bool AATMuxThread::FramedServiceCurrent(const Framed& f) const
{
    auto a = m_audio.find(f.program);
    return (a != m_audio.end() && a->second.service.get() == f.service) ||
           std::any_of(m_replaced.begin(), m_replaced.end(),
                       [&f](const auto& svc) { return svc.get() == f.service; });
}

void AATMuxThread::StopReplaced()
{
    std::vector<std::unique_ptr<IMuxAudioService>> replaced;
    {
        std::lock_guard<std::recursive_mutex> g(m_cs);
        replaced.swap(m_replaced);
    }
    for (auto& svc : replaced)
        svc->StopService(m_settings.audioStopWaitMs);
}

void AATMuxThread::ConfirmFramed()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    for (const Framed& f : m_framed)
        if (FramedServiceCurrent(f))
            f.service->NoteOnAir(f.core);
}

bool AATMuxThread::CheckIndication(const IndicationRequest& request)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    if (request.ch >= kChannels)
        return false;
    Indication& e = m_indications[request.ch];
    ++e.count;
    if (e.lastAlfn != 0)
    {
        if (request.bc != 0)
        {
            if (request.alfn != e.lastAlfn || request.bc != e.lastBc + 2)
                KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
                     "channel:P%d alfn/blkCnt is wrong Expect[alfn:%08X blkCnt:%d] != Got[alfn:%08X "
                     "blkCnt:%d]",
                     static_cast<int>(request.ch + 1), e.lastAlfn, static_cast<int>(e.lastBc + 2),
                     request.alfn, static_cast<int>(request.bc));
        }
        else if (request.alfn != e.lastAlfn + 1)
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "channel:P%d alfn is wrong Expect:%08X != Got:%08X",
                 static_cast<int>(request.ch + 1), e.lastAlfn + 1, request.alfn);
    }
    e.lastAlfn = request.alfn;
    e.lastBc = request.bc;
    size_t seen = 0;
    for (auto& kv : m_channelMap)
        if (kv.first >= 0 && kv.first < kChannels && m_indications[static_cast<size_t>(kv.first)].count != 0)
            ++seen;
    if (seen < m_channelMap.size())
        return false;
    m_missed.exchange(0);
    for (auto& i : m_indications)
        i.count = 0;
    return true;
}

bool AATMuxThread::BlockAnswered(const IndicationRequest& request)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    for (auto& kv : m_channelMap)
    {
        if (kv.first < 0 || kv.first >= kChannels)
            continue;
        const Indication& e = m_indications[static_cast<size_t>(kv.first)];
        if (e.lastAlfn != request.alfn || e.lastBc != request.bc)
            return false;
    }
    return true;
}

int AATMuxThread::BuildIndicationResponse(const IndicationRequest& request, uint8_t* payload,
                                          uint8_t* scratch)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    m_framed.clear();
    if (m_channelMap.find(static_cast<int>(request.ch)) == m_channelMap.end())
    {
        KLOG(LOGX_LEVEL_DEBUG1, "fixed ind on wrong channel:P%d ", static_cast<int>(request.ch + 1));
        return 0;
    }
    PutU32(payload, 0);
    int n = BuildChannelFrame(request, scratch, payload + 8);
    if (n == 0)
    {
        m_framed.clear();
        return 0;
    }
    uint8_t* tail = payload + 8 + n;
    PutU32(payload + 4, static_cast<uint32_t>(n));
    PutU32(tail, 3);
    PutU32(tail + 4, 88);
    for (int i = 0; i < kRecordWords; ++i)
        PutU32(tail + 8 + 4 * i, m_record[static_cast<size_t>(i)]);
    return n + 104;
}

int AATMuxThread::BuildChannelFrame(const IndicationRequest& request, uint8_t* scratch, uint8_t* output)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    const int ch = static_cast<int>(request.ch);
    auto slots = m_channelMap.find(ch);
    if (slots == m_channelMap.end())
        return 0;
    // The size comes from the network and sizes what is cleared below.
    if (request.reqSize > kScratchSize)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "channel:P%d reqSize:%u above %d bytes, answered empty",
             ch + 1, request.reqSize, static_cast<int>(kScratchSize));
        return 0;
    }
    int pduCount = 0;
    uint32_t audioTotal = 0;
    for (int i = 0; i < kPrograms; ++i)
    {
        Slot& slot = m_first[static_cast<size_t>(i)];
        slot.present = false;
        slot.pdu.clear();
        int kind = slots->second[static_cast<size_t>(i)];
        auto a = m_audio.find(i);
        if (kind == 0 || a == m_audio.end())
            continue;
        AudioEntry& entry = a->second;
        IMuxAudioService& svc = *entry.service;
        if (entry.failed)
        {
            // Its pipe is ending: nothing of it goes on air, nothing is kept.
            DropQueued(svc);
            continue;
        }
        svc.SetAlfn(request.alfn, request.bc);
        ContentQue& queue = kind == 2 ? svc.EnhancedPduQueue() : svc.PduQueue();
        size_t queued = queue.GetSize();
        if (queued == 0 && queue.PipeEnded())
            continue;
        KLOG(LOGX_LEVEL_DEBUG1, "AudioService [ch:P%d name:SPS-%d bw: %d] pdu que size: %d", ch + 1, i,
             entry.bandwidth, static_cast<int>(queued));
        // A pipe that ended or asked for its replacement brings no more PDUs: what it holds goes as is.
        if (!entry.started && !queue.PipeEnded() && !svc.ReconnectSent())
        {
            // A program starts on a block-0 request of its core channel with enough PDUs queued.
            if (queue.IsAtLowWater() || kind != 1 || request.bc != 0)
                continue;
            entry.started = true;
        }
        if (kind == 1 &&
            audioTotal + static_cast<uint32_t>(std::max(0, svc.CorePduSize())) > request.reqSize &&
            SyncUnderWay())
        {
            // The unit runs the new layout of a synchronisation whose configuration is still to
            // come: the program waits for it (its PDUs stay queued), which then tells whether the
            // program is still configured, rather than its client hearing of a unit out of step.
            if (!entry.heldForSync)
                KLOG(LOGX_LEVEL_INFO,
                     "AudioService [ch:P%d name:SPS-%d bw: %d] waits for the configuration of the "
                     "synchronisation under way (the unit asks %u bytes)",
                     ch + 1, i, entry.bandwidth, request.reqSize);
            entry.heldForSync = true;
            continue;
        }
        entry.heldForSync = false;
        // Popped straight into the slot: the slot's buffer is reused, no PDU is copied.
        std::vector<uint8_t>& pdu = slot.pdu;
        if (!queue.Pop(pdu))
        {
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
                 "AudioService [ch:P%d name:SPS-%d bw: %d] not enough data", ch + 1, i, entry.bandwidth);
            // Only the core stream's clock restarts the program; an enhanced gap is just skipped.
            if (kind == 1)
            {
                entry.started = false;
                svc.ResetRunningAlfn();
            }
            continue;
        }
        int stream = pdu.size() > kStreamByte ? (pdu[kStreamByte] >> 4) & 3 : -1;
        if (stream != (kind == 1 ? 0 : 1))
        {
            KLOG(LOGX_LEVEL_INFO, "Core vs. Enhanced mismatch, re-initializing pipe");
            entry.started = false;
            pdu.clear();
            continue;
        }
        if (audioTotal + pdu.size() > request.reqSize)
        {
            // Every PDU of the program is as large: it cannot go on air on this channel. Said once,
            // and the pipe ends with the reason rather than dropping PDU after PDU.
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR,
                 "AudioService [ch:P%d name:SPS-%d bw: %d] size: %d too big", ch + 1, i, entry.bandwidth,
                 static_cast<int>(pdu.size()));
            std::string reason = "program " + std::to_string(i) + ": its PDU of " +
                                 std::to_string(pdu.size()) + " bytes does not fit the " +
                                 std::to_string(request.reqSize) + " bytes the unit asks for on P" +
                                 std::to_string(ch + 1);
            if (audioTotal > 0)
                reason += " (" + std::to_string(audioTotal) + " of them taken by other programs)";
            // The active configuration leaves it room (else it was refused at its pipe): the unit
            // runs another layout.
            reason += ": the unit is not in step with the active configuration, synchronise first";
            pdu.clear();
            FailAudio(entry, i, reason);
            continue;
        }
        audioTotal += static_cast<uint32_t>(pdu.size());
        slot.present = true;
        ++pduCount;
        m_framed.push_back({i, &svc, kind == 1});
    }
    if (request.bc == 0)
        for (auto& kv : m_data)
            kv.second->SetAlfn(request.alfn);

    // The RLS block is written whole (flag fill first) by the bandwidth manager: nothing to clear here.
    int rlsLength = 0;
    const RlsChannelSizes& sizes = m_channelTable[static_cast<size_t>(ch)];
    if (sizes.totalSize != 0)
    {
        rlsLength = m_bwMgr.SendRlsData(ch + 1, sizes.totalSize, sizes, scratch, kScratchSize);
        if (rlsLength == 0)
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "zero rls data for channel:P%d reqSize:%d", ch + 1,
                 sizes.totalSize);
    }
    int total = 0;
    int audioOut = 0;
    int rc = aatpdut_create(scratch, rlsLength, 1, m_first, m_second, static_cast<int>(kMuxPduLimit), output,
                            total, audioOut);
    for (Slot& s : m_first)
    {
        s.pdu.clear();
        s.present = false;
    }
    if (rc != 1)
    {
        m_framed.clear();
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "aatpdut_create ERROR!");
        return 0;
    }
    m_record[0] = static_cast<uint32_t>(pduCount);
    m_record[9] = 0;
    m_record[18] = static_cast<uint32_t>(audioOut);
    m_record[19] = rlsLength != 0 ? 1 : 0;
    return total;
}

int AATMuxThread::aatpdut_create(const uint8_t* rls, int rlsLength, int rlsFlag, const SlotGroup& first,
                                 const SlotGroup& second, int limit, uint8_t* output, int& total,
                                 int& audioTotal)
{
    int used = 0;
    for (const SlotGroup* group : {&first, &second})
        for (int i = 1; i < kPrograms; ++i)
        {
            const Slot& s = (*group)[static_cast<size_t>(i)];
            if (!s.present)
                continue;
            int size = static_cast<int>(s.pdu.size());
            if (limit - used < size)
                return 2;
            std::memcpy(output + used, s.pdu.data(), s.pdu.size());
            used += size;
        }
    audioTotal = used;
    if (rlsFlag == 1 && rlsLength > 0)
    {
        if (limit - used < rlsLength)
            return 2;
        std::memcpy(output + used, rls, static_cast<size_t>(rlsLength));
        used += rlsLength;
    }
    total = used;
    return 1;
}
