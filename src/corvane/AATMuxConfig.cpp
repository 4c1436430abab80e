// The configuration side of the mux thread: the channel layout from Administrator's document and the
// registries of audio and data services (added, moved, replaced, removed). Everything here runs under
// the mux thread's lock.
#include "AATMuxThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Logger.h"

bool AATMuxThread::ParseConfiguration()
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_configTextLock);
        text = m_configText;
    }
    MuxChannelPlan plan;
    std::string error;
    // A document that does not fit is refused whole: the running layout stays as it was.
    if (ParseMuxConfiguration(text, kScratchSize, plan, error) != MuxConfigResult::kOk)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "configuration refused: %s", error.c_str());
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(m_cs);
    ApplyPlan(plan);
    return CheckBandwidth();
}

void AATMuxThread::ApplyPlan(const MuxChannelPlan& plan)
{
    m_channelTable = {};
    m_channelMap.clear();
    m_mode = plan.mode;
    m_audioRoom = plan.audioRoom;
    m_programsKnown = plan.programsKnown;
    m_programs = plan.programs;
    for (int ch : plan.channels)
    {
        m_channelMap[ch] = {};
        if (plan.hasTable[static_cast<size_t>(ch)])
        {
            m_channelTable[static_cast<size_t>(ch)] = plan.table[static_cast<size_t>(ch)];
            m_bwMgr.SetChannelConfig(ch + 1, plan.table[static_cast<size_t>(ch)]);
        }
    }
}

bool AATMuxThread::CheckBandwidth()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    m_missed = 0;
    bool anyTotal = std::any_of(m_channelTable.begin(), m_channelTable.end(),
                                [](const RlsChannelSizes& s) { return s.totalSize != 0; });
    if (!anyTotal && m_channelMap.empty())
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR,
             "no bw allocated for advanced services or Admin is not sync-ed with tarvex!");
        return false;
    }
    m_registerPending = true;
    for (Slot& s : m_first)
    {
        s.present = false;
        s.pdu.clear();
    }
    for (Slot& s : m_second)
        s.present = false;
    m_record[19] = 0;
    m_record[20] = 0;
    m_record[21] = 0;
    return true;
}

void AATMuxThread::RegisterPendingChannels()
{
    std::vector<int> keys;
    {
        std::lock_guard<std::recursive_mutex> g(m_cs);
        if (!m_registerPending)
            return;
        m_registerPending = false;
        keys = ChannelKeys();
    }
    // Not linked: the next connect registers them. Only the mux thread uses the link, so the
    // registration needs no lock: the unit's replies must not hold up the listener, the control
    // thread and the window behind the mux lock.
    if (m_link.IsLinked() && !m_link.RegisterChannels(keys))
    {
        if (!m_link.IsUdp())
        {
            m_link.CloseSocket();
            m_link.ResetSocket();
        }
        m_link.ClearLinked();
    }
}

void AATMuxThread::ReconfigCV()
{
    ApplyConfiguration();
    RegisterPendingChannels();
}

void AATMuxThread::ApplyConfiguration()
{
    size_t firstOrphan = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_cs);
        // Cleared first, so that a document handed over while this runs is applied next time.
        m_reconfig = false;
        KLOG(LOGX_LEVEL_DEBUG1, "ReconfigCV");
        ParseConfiguration();
        firstOrphan = m_reconnecting.size();
        for (auto it = m_audio.begin(); it != m_audio.end();)
        {
            const int program = it->first;
            IMuxAudioService& svc = *it->second.service;
            if (!ConfigurationCarries(program))
            {
                // Taken off air by the operator's choice of configuration: its client is told so,
                // rather than asked to reconnect to a program that no longer exists.
                FailAudio(it->second, program,
                          "the configuration changed while on air: program " + std::to_string(program) +
                              " is not in the active configuration");
                ++it;
                continue;
            }
            auto core = m_channelMap.find(svc.CoreChannel());
            if (core == m_channelMap.end())
            {
                // Its core channel is gone: the broker is told to reconnect it, and the program
                // number is free for the pipe that comes back.
                std::vector<uint8_t> pdu;
                while (svc.PduQueue().Pop(pdu))
                {
                }
                m_reconnecting.push_back(std::move(it->second.service));
                it = m_audio.erase(it);
                continue;
            }
            core->second[static_cast<size_t>(program)] = 1;
            // Told now, at the configuration, rather than at its first PDU.
            CheckAudioFits(it->second, program, true);
            auto enhanced = m_channelMap.find(svc.EnhancedChannel());
            if (svc.EnhancedChannel() >= 0 && enhanced != m_channelMap.end())
                enhanced->second[static_cast<size_t>(program)] = 2;
            ++it;
        }
        m_bwMgr.ApplyChannelTable(m_channelTable);
        if (!m_reconfig)
            m_reconfigApplied.Set();
    }
    // The writes go out without the lock; only this thread removes what m_reconnecting holds.
    for (size_t i = firstOrphan; i < m_reconnecting.size(); ++i)
        m_reconnecting[i]->SendReconnect();
}

void AATMuxThread::DropQueued(IMuxAudioService& svc)
{
    std::vector<uint8_t> pdu;
    while (svc.PduQueue().Pop(pdu))
    {
    }
    while (svc.EnhancedPduQueue().Pop(pdu))
    {
    }
}

void AATMuxThread::FailAudio(AudioEntry& entry, int program, const std::string& reason)
{
    if (entry.failed)
        return;
    entry.failed = true;
    entry.started = false;
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "AudioService [ch:P%d name:SPS-%d bw: %d] cannot go on air: %s",
         entry.service->CoreChannel() + 1, program, entry.bandwidth, reason.c_str());
    m_audioNotes[program] = "SPS-" + std::to_string(program) + " not on air: " + reason;
    DropQueued(*entry.service);
    entry.service->EndForFault(reason);
}

bool AATMuxThread::CheckAudioFits(AudioEntry& entry, int program, bool reconfigured)
{
    const int core = entry.service->CoreChannel();
    if (entry.failed || core < 0 || core >= kChannels)
        return !entry.failed;
    const int room = m_audioRoom[static_cast<size_t>(core)];
    const int size = entry.service->CorePduSize();
    if (room < 0 || size <= room)
    {
        m_audioNotes.erase(program);
        return true;
    }
    // A configuration that leaves its channel no room for audio does not carry the program.
    std::string reason =
        room == 0
            ? "program " + std::to_string(program) + " is not in the active configuration (it leaves P" +
                  std::to_string(core + 1) + " no room for audio)"
            : "program " + std::to_string(program) + ": its PDU of " + std::to_string(size) +
                  " bytes cannot fit P" + std::to_string(core + 1) +
                  ", where the configuration leaves audio " + std::to_string(room) + " bytes a frame";
    if (reconfigured)
        reason = "the configuration changed while on air: " + reason;
    FailAudio(entry, program, reason);
    return false;
}

bool AATMuxThread::ConfigurationCarries(int program) const
{
    return !m_programsKnown || std::find(m_programs.begin(), m_programs.end(), program) != m_programs.end();
}

std::string AATMuxThread::AudioRefusal(int program, int coreChannel)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    if (!(m_mode >= 1 && m_mode <= 3) && m_mode != 5 && m_mode != 6)
        return "the unit is not synchronised with a configuration (mode " + std::to_string(m_mode) +
               "): synchronise first";
    if (!ConfigurationCarries(program))
        return "program " + std::to_string(program) + " is not in the active configuration";
    if (coreChannel >= 0 && coreChannel < kChannels)
    {
        // Appended, not "P" + a temporary: GCC's -Wrestrict takes that insert for an overlap.
        std::string where = "P";
        where += std::to_string(coreChannel + 1);
        if (m_channelMap.find(coreChannel) == m_channelMap.end())
            return "program " + std::to_string(program) +
                   " is not in the active configuration (its channel " + where + " is not configured)";
        if (m_audioRoom[static_cast<size_t>(coreChannel)] == 0)
            return "program " + std::to_string(program) + " is not in the active configuration (it leaves " +
                   where + " no room for audio)";
    }
    return {};
}

std::string AATMuxThread::ServiceNotice()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    std::string text;
    for (auto& [program, note] : m_audioNotes)
        text += (text.empty() ? "" : "; ") + note;
    return text;
}

void AATMuxThread::ClearSlots(int program)
{
    for (auto& kv : m_channelMap)
        kv.second[static_cast<size_t>(program)] = 0;
}

void AATMuxThread::DeleteAudioEntry(AudioEntry& entry, uint32_t waitMs)
{
    IMuxAudioService& svc = *entry.service;
    // Also a pipe whose queue has ended: its thread may still wait to tell its client.
    svc.StopService(waitMs);
    std::vector<uint8_t> pdu;
    while (svc.PduQueue().Pop(pdu))
    {
    }
    ClearSlots(svc.ProgramNumber());
}

int AATMuxThread::RegisterAudioService(std::unique_ptr<IMuxAudioService>& receptor)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    receptor->SetConfigMode(m_mode);
    const int program = receptor->ProgramNumber();
    const int core = receptor->CoreChannel();
    const int enhanced = receptor->EnhancedChannel();
    KLOG(LOGX_LEVEL_DEBUG1, "got add AudioService req [ch:P%d name:SPS-%d bw: %d]", core + 1, program,
         receptor->CorePduSize());
    // Program numbers and channels index the slot tables.
    if (program < 1 || program >= kPrograms)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "invalid program number %d for AudioService", program);
        return 0;
    }
    if (core < 0 || core >= kChannels || enhanced < -1 || enhanced >= kChannels)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "invalid channel for AudioService SPS-%d", program);
        return 0;
    }
    int primary;
    if (m_mode >= 1 && m_mode <= 3)
        primary = 0;
    else if (m_mode == 5 || m_mode == 6)
        primary = 1;
    else
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "invalid mode id %d...!!!", m_mode);
        return 0;
    }
    const int bandwidth = static_cast<int>(receptor->CorePduSize() / (core == primary ? 1.486 : 0.186));

    auto old = m_audio.find(program);
    // A program whose pipe has ended (its client went) gives way to the new pipe at once, so that a
    // restarted client resumes the program instead of being refused until the old PDUs drain.
    if (old != m_audio.end() &&
        (old->second.service->CoreChannel() != core || old->second.service->PduQueue().PipeEnded()))
    {
        DeleteAudioEntry(old->second, m_settings.pipeStopWaitMs);
        m_audio.erase(old);
    }
    if (m_replacement.count(program))
    {
        m_holding.push_back(std::move(receptor));
        KLOG(LOGX_LEVEL_DEBUG1, "Added SPS:%d to temp", program);
        return program;
    }
    if (m_audio.count(program))
        return 0;
    AudioEntry entry;
    entry.bandwidth = bandwidth;
    entry.service = std::move(receptor);
    AudioEntry& added = m_audio.emplace(program, std::move(entry)).first->second;
    KLOG(LOGX_LEVEL_DEBUG1, "Added SPS:%d to map", program);
    CheckAudioFits(added, program);
    m_channelMap[core][static_cast<size_t>(program)] = 1;
    auto enh = m_channelMap.find(enhanced);
    if (enhanced >= 0 && enh != m_channelMap.end())
        enh->second[static_cast<size_t>(program)] = 2;
    return program;
}

int AATMuxThread::AddAudioService(std::unique_ptr<IMuxAudioService> receptor)
{
    if (!receptor)
        return 0;
    IMuxAudioService* raw = receptor.get();
    int program = RegisterAudioService(receptor);
    if (program == 0)
        return 0;
    if (raw->StartService())
        return program;

    // A receptor that does not run leaves no trace in the registries before it goes.
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "unable to start AudioService SPS-%d", program);
    std::unique_ptr<IMuxAudioService> failed;
    {
        std::lock_guard<std::recursive_mutex> g(m_cs);
        auto it = m_audio.find(program);
        if (it != m_audio.end() && it->second.service.get() == raw)
        {
            failed = std::move(it->second.service);
            ClearSlots(program);
            m_audio.erase(it);
        }
        auto held =
            std::find_if(m_holding.begin(), m_holding.end(), [raw](auto& p) { return p.get() == raw; });
        if (held != m_holding.end())
        {
            failed = std::move(*held);
            m_holding.erase(held);
        }
    }
    return 0;
}

bool AATMuxThread::AddReconfiguredServices()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    bool result = true;
    for (int program : std::vector<int>(m_replacement.begin(), m_replacement.end()))
    {
        auto it = m_audio.find(program);
        if (it != m_audio.end())
        {
            ContentQue& queue = it->second.service->PduQueue();
            if ((!queue.PipeEnded() && !it->second.service->ReconnectSent()) || queue.GetSize() != 0)
            {
                result = false;
                continue;
            }
            ClearSlots(program);
            // Stopped once the response that may carry its last PDU has gone (StopReplaced).
            m_replaced.push_back(std::move(it->second.service));
            m_audio.erase(it);
        }
        m_replacement.erase(program);
        auto held = std::find_if(m_holding.begin(), m_holding.end(),
                                 [program](auto& p) { return p->ProgramNumber() == program; });
        if (held != m_holding.end())
        {
            std::unique_ptr<IMuxAudioService> next = std::move(*held);
            m_holding.erase(held);
            if (RegisterAudioService(next) != 0)
                KLOG(LOGX_LEVEL_DEBUG2, "Added Recon SPS:%d", program);
            else
                next->StopService(m_settings.audioStopWaitMs);
        }
    }
    return result;
}

void AATMuxThread::RescaleChannel(int channel)
{
    // A pending configuration goes first: wait for it to be applied (at most twice 101 ms), not a
    // fixed sleep.
    if (m_reconfig && !m_reconfigApplied.Wait(101))
    {
        KLOG(LOGX_LEVEL_DEBUG2, "Sleep Again on CV reconfig");
        m_reconfigApplied.Wait(101);
    }
    std::lock_guard<std::recursive_mutex> g(m_cs);
    KLOG(LOGX_LEVEL_DEBUG1, "Rescale Channel:%d", channel);
    auto slots = m_channelMap.find(channel - 1);
    if (slots == m_channelMap.end())
    {
        KLOG(LOGX_LEVEL_DEBUG1, "Rescale SPS [ channel %d]", channel - 1);
        return;
    }
    for (int program = 0; program < kPrograms; ++program)
    {
        if (slots->second[static_cast<size_t>(program)] == 0)
            continue;
        auto it = m_audio.find(program);
        if (it != m_audio.end())
            it->second.service->MarkForReconnect();
        m_replacement.insert(program);
        KLOG(LOGX_LEVEL_DEBUG2, "done Rescale SPS:%d", program);
    }
}

bool AATMuxThread::AddDataPipe(std::unique_ptr<CMuxDataPipe> pipe)
{
    if (!pipe)
        return false;
    const int port = pipe->Port();
    KLOG(LOGX_LEVEL_DEBUG1, "got add DataService request [ch:P%d port:%d bw: %d]", pipe->Channel(), port,
         pipe->Bandwidth());
    // A pipe on the same port gives way. Its thread may take seconds to end, and the mux thread
    // must answer the unit meanwhile: the old pipe leaves the registry (this thread owns it, the
    // HDLC manager still serves its frames) and is stopped without the lock.
    std::unique_ptr<CMuxDataPipe> previous;
    {
        std::lock_guard<std::recursive_mutex> g(m_cs);
        auto old = m_data.find(port);
        if (old != m_data.end())
        {
            previous = std::move(old->second);
            m_data.erase(old);
        }
    }
    if (previous && !previous->StopPipe(m_settings.pipeStopWaitMs))
    {
        // Still running: it goes back, so nothing frees it under its thread.
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "unable to start DataService [ch:P%d port:%d bw: %d]",
             previous->Channel(), previous->Port(), previous->Bandwidth());
        std::lock_guard<std::recursive_mutex> g(m_cs);
        m_data[port] = std::move(previous);
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(m_cs);
    if (previous)
    {
        CMuxDataPipe& o = *previous;
        pipe->SetFrameSequence(o.Channel() == pipe->Channel() ? o.FrameSequence() : 1);
        KLOG(LOGX_LEVEL_DEBUG1, "moving DataService from [ch:P%d port: %d bw:%d] to [ch:%d port:%d bw:%d]",
             o.Channel(), o.Port(), o.Bandwidth(), pipe->Channel(), pipe->Port(), pipe->Bandwidth());
        if (const int refused = o.MoveFramesTo(*pipe); refused > 0)
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
                 "DataService [ch:P%d port:%d bw:%d] %d queued packet(s) larger than the new bandwidth of %d "
                 "bytes refused",
                 o.Channel(), o.Port(), o.Bandwidth(), refused, pipe->Bandwidth());
        o.SetStopped();
        o.SetDelete();
        // The HDLC manager forgets it here; only then may it go.
        m_bwMgr.Upkeep();
        KLOG(LOGX_LEVEL_DEBUG1, "deleting DataService ch:P%d port:%d bw:%d]", o.Channel(), o.Port(),
             o.Bandwidth());
        previous.reset();
        PublishPorts();
    }
    CMuxDataPipe* raw = pipe.get();
    if (!m_bwMgr.AddDataService(raw))
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "unable to start DataService [ch:P%d port:%d bw: %d]",
             raw->Channel(), port, raw->Bandwidth());
        return false;
    }
    raw->SetPortRegistry(this);
    m_data[port] = std::move(pipe);
    if (!raw->StartPipe())
    {
        // Unregistered from the HDLC manager and the port map before it goes.
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "unable to start DataService [ch:P%d port:%d bw: %d]",
             raw->Channel(), port, raw->Bandwidth());
        raw->SetStopped();
        raw->SetDelete();
        m_bwMgr.Upkeep();
        m_data.erase(port);
        PublishPorts();
        return false;
    }
    PublishPorts();
    return true;
}

void AATMuxThread::ProcessDataServices()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    if (m_bwMgr.ChannelMgrCount() > 0)
        m_bwMgr.Upkeep();
    for (auto it = m_data.begin(); it != m_data.end();)
    {
        CMuxDataPipe& p = *it->second;
        if (!p.IsDelete())
        {
            ++it;
            continue;
        }
        KLOG(LOGX_LEVEL_DEBUG1, "DataService deleting[ch:P%d port:%d bw:%d]", p.Channel(), p.Port(),
             p.Bandwidth());
        RetirePipe(std::move(it->second));
        it = m_data.erase(it);
    }
    ReapRetiredPipes();
    // Programs told to reconnect end once the broker has closed their pipe.
    std::erase_if(m_reconnecting, [](auto& svc) { return svc->StopService(0); });
    PublishPorts();
    for (auto& kv : m_data)
    {
        kv.second->SendPostedWakeups();
        if (kv.second->IsBelowLowWater())
            kv.second->RequestRefill();
    }
    for (auto it = m_audio.begin(); it != m_audio.end();)
    {
        ContentQue& queue = it->second.service->PduQueue();
        if (it->second.failed)
            DropQueued(*it->second.service);
        if (!queue.PipeEnded() || queue.QueuedBytes() != 0)
        {
            ++it;
            continue;
        }
        ClearSlots(it->first);
        it->second.service->StopService(m_settings.pipeStopWaitMs);
        it = m_audio.erase(it);
    }
}

void AATMuxThread::DeleteAllDataPipes()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    KLOG(LOGX_LEVEL_DEBUG1, "cleaning up all the datapipes");
    // Every pipe is asked first, so that they all stop together rather than one after the other.
    for (auto& kv : m_data)
        kv.second->StopPipe(0);
    m_channelTable = {};
    m_bwMgr.ApplyChannelTable(m_channelTable);
    for (auto it = m_data.begin(); it != m_data.end();)
    {
        KLOG(LOGX_LEVEL_DEBUG2, "deleting DataService [ch:P%d port:%d bw:%d]", it->second->Channel(),
             it->first, it->second->Bandwidth());
        RetirePipe(std::move(it->second));
        it = m_data.erase(it);
    }
    PublishPorts();
}

void AATMuxThread::RetirePipe(std::unique_ptr<CMuxDataPipe> pipe)
{
    // The wait is bounded; a pipe that has not ended by then is kept (its thread still uses it)
    // and looked at again at each upkeep rather than joined here without limit.
    if (pipe->StopPipe(m_settings.pipeStopWaitMs))
        return;
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR,
         "DataService [ch:P%d port:%d bw:%d] did not stop in time; kept until its thread ends",
         pipe->Channel(), pipe->Port(), pipe->Bandwidth());
    m_retired.push_back(std::move(pipe));
}

void AATMuxThread::ReapRetiredPipes()
{
    for (auto it = m_retired.begin(); it != m_retired.end();)
    {
        if ((*it)->StopPipe(0))
        {
            KLOG(LOGX_LEVEL_INFO, "DataService [ch:P%d port:%d bw:%d] stopped late and is deleted",
                 (*it)->Channel(), (*it)->Port(), (*it)->Bandwidth());
            it = m_retired.erase(it);
        }
        else
            ++it;
    }
}

size_t AATMuxThread::RetiredPipes()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    return m_retired.size();
}

void AATMuxThread::PublishPorts()
{
    auto ports = std::make_shared<std::set<int>>();
    for (auto& kv : m_data)
        ports->insert(kv.first);
    for (auto& p : m_retired)
        ports->insert(p->Port());
    std::lock_guard<std::mutex> g(m_portsView);
    m_ports = std::move(ports);
}

bool AATMuxThread::IsDataPort(int port)
{
    // Pipe threads ask while the mux thread may hold its lock waiting for one of them to stop:
    // they read the registry's last published view instead of taking that lock.
    std::shared_ptr<const std::set<int>> ports;
    {
        std::lock_guard<std::mutex> g(m_portsView);
        ports = m_ports;
    }
    return ports && ports->count(port) != 0;
}

void AATMuxThread::StopAllServices()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    DeleteAllDataPipes();
    for (auto it = m_audio.begin(); it != m_audio.end();)
    {
        it->second.service->StopService(m_settings.audioStopWaitMs);
        ClearSlots(it->first);
        it = m_audio.erase(it);
    }
    for (auto& held : m_holding)
        held->StopService(m_settings.audioStopWaitMs);
    m_holding.clear();
    for (auto& svc : m_reconnecting)
        svc->StopService(m_settings.audioStopWaitMs);
    m_reconnecting.clear();
    for (auto& svc : m_replaced)
        svc->StopService(m_settings.audioStopWaitMs);
    m_replaced.clear();
}

int AATMuxThread::ChannelSlot(int channel, int program)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    auto it = m_channelMap.find(channel);
    if (it == m_channelMap.end() || program < 0 || program >= kPrograms)
        return -1;
    return it->second[static_cast<size_t>(program)];
}

bool AATMuxThread::HasAudioService(int program)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    return m_audio.count(program) != 0;
}

bool AATMuxThread::HasDataPipe(int port)
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    return m_data.count(port) != 0;
}

size_t AATMuxThread::HeldAudioServices()
{
    std::lock_guard<std::recursive_mutex> g(m_cs);
    return m_holding.size();
}
