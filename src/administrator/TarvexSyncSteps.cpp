// The core's steps of keeping the Tarvex in step with the database: version and state checks,
// comparison, start and bandwidth configurations, acknowledgement, service information.
#include "AdminCore.h"

#include "AdminLog.h"
#include "Event.h"
#include "LogRedact.h"
#include "MarkupSTL.h"
#include "PlainText.h"
#include "Tick.h"
#include "XmlDocument.h"

#include <cstdio>
#include <cstdlib>

namespace
{

// Sleeps for ms, ending early (true) when the stop event is set.
bool PauseOrStop(Event* stop, uint32_t ms)
{
    // With no stop event the pause is a plain sleep that nothing can cut short.
    if (stop == nullptr)
    {
        Sleep(ms);
        return false;
    }
    if (!stop->Wait(ms))
        return false;
    stop->Set(); // the owner's loop must still see it
    return true;
}
} // namespace

void CAdminCore::SetTarvexAddress(const std::string& ip, int ctrlPort, int xPort)
{
    // The address and both ports change under one lock, so ConnectTarvex cannot copy a new address
    // together with an old port.
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_tarvexIp = ip;
    m_ctrlPort = ctrlPort;
    m_xPort = xPort;
}

CTarvexVersion CAdminCore::GetTarvexVersionNumbers() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_version;
}

int CAdminCore::TarvexModeOf(int databaseMode)
{
    // The index is the database mode: 0 to 5 map to themselves, 6 becomes 10, and anything outside
    // 0 to 6 gives -1.
    static constexpr int kTable[] = {0, 1, 2, 3, 4, 5, 10};
    return databaseMode >= 0 && databaseMode <= 6 ? kTable[databaseMode] : -1;
}

bool CAdminCore::ConnectTarvex()
{
    std::string ip;
    int ctrlPort, xPort;
    {
        // Copied out so that the lock is free while Connect runs; otherwise a slow connection
        // would hold up SetTarvexAddress and the readers of the version.
        std::lock_guard<std::mutex> lock(m_stateLock);
        ip = m_tarvexIp;
        ctrlPort = m_ctrlPort;
        xPort = m_xPort;
    }
    return m_tarvex.Connect(ip.c_str(), ctrlPort, xPort) >= 0;
}

int CAdminCore::GetTarvexVersion(std::string& versionText)
{
    versionText.clear();
    if (!ConnectTarvex())
        return VERSION_NO_ANSWER;
    std::string xml;
    if (m_tarvex.GetVersion(xml) != S_OK || xml.empty())
        return VERSION_NO_ANSWER;
    CMarkupSTL doc;
    // An answer without the expected elements counts as no answer, just like a failed call.
    if (!doc.SetDoc(xml) || !doc.FindElem("VersionInfo") || !doc.FindChildElem("IRSS"))
        return VERSION_NO_ANSWER;
    versionText = doc.GetChildData();
    int major = 0, minor = 0, revision = 0;
    // All three numbers are required: "2.3" yields two, so it is incompatible and m_version keeps
    // its earlier value. versionText is already set by then, which lets CheckSynchronization show
    // it.
    if (std::sscanf(versionText.c_str(), "%d.%d.%d", &major, &minor, &revision) != 3)
        return VERSION_INCOMPATIBLE;
    {
        // Stored before the verdict, so an incompatible version is remembered too.
        // SetStartConfiguration later chooses by this value.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_version = CTarvexVersion{major, minor, revision};
    }
    // Accepts 2.2 and later within major 2, and 0.0.0. So 2.2.0 and 2.10.1 pass, while 2.1.9 and
    // 3.0.0 do not.
    if ((major == 2 && minor >= 2) || (major == 0 && minor == 0 && revision == 0))
        return VERSION_COMPATIBLE;
    return VERSION_INCOMPATIBLE;
}

bool CAdminCore::IsTarvexOperational()
{
    std::string xml;
    if (m_tarvex.GetSystemStatus(xml) != S_OK)
        return false;
    CMarkupSTL doc;
    // Each step needs the one before it; a document that cannot be parsed or lacks the element
    // reads as not operational.
    return doc.SetDoc(xml) && doc.FindElem("SUITX_CTRL_STATUS") && doc.FindChildElem("SystemOperational") &&
           DecimalOf(doc.GetChildData()) == 1;
}

bool CAdminCore::ReadBandwidthStatus(std::string& xml)
{
    // Held across the call, so status reads made through this method run one at a time.
    std::lock_guard<std::mutex> lock(m_bandwidthLock);
    return m_tarvex.GetBandwidthStatus(xml) == S_OK;
}

int CAdminCore::CompareWithTarvex(const CChannelMap& map, int mode, bool dynamic)
{
    std::string status;
    ReadBandwidthStatus(status);
    CMarkupSTL doc;
    if (!doc.SetDoc(status) || !doc.FindElem("Channels"))
        return COMPARE_NO_STATUS;
    const bool tarvexDynamic = doc.GetAttrib("dynamic") == "1";
    const int tarvexMode = DecimalOf(doc.GetAttrib("current_mode"));
    // Both modes are compared in the unit's numbering, so database mode 6 has to meet a
    // current_mode of 10.
    const int wanted = TarvexModeOf(mode);
    if (tarvexMode != wanted)
    {
        // Different modes are tolerated only when both sides are dynamic and neither number is
        // above 3. Unit mode 1 against a wanted 3 goes on to the channels; 1 against 5 is a
        // mismatch.
        if (!(tarvexDynamic && dynamic && tarvexMode <= 3 && wanted <= 3))
            return COMPARE_MODE_MISMATCH;
    }
    else if (tarvexDynamic != dynamic)
        return COMPARE_MODE_MISMATCH;

    // Stays this way when the unit lists no channel with sis_flag "0", so an empty list is never
    // taken for agreement.
    int result = COMPARE_NO_STATUS;
    while (doc.FindChildElem("Channel"))
    {
        if (doc.GetChildAttrib("sis_flag") != "0")
            continue;
        result = COMPARE_IN_STEP;
        const int channel = DecimalOf(doc.GetChildAttrib("channel_no"));
        const int total = DecimalOf(doc.GetChildAttrib("total_size"));
        const int mpa = DecimalOf(doc.GetChildAttrib("mpa_size"));
        const int fixed = DecimalOf(doc.GetChildAttrib("fixed_size"));
        ChannelBandwidth r;
        if (map.Lookup(channel, r))
        {
            if (mpa == r[CB_MPA_SIZE] && total == r[CB_TOTAL_SIZE] && fixed == r[CB_FIXED_SIZE])
                continue;
            // Channel 3 whose configured total equals the unit's fixed size is grown by the unit.
            if (channel == 3 && r[CB_FIXED_SIZE] != fixed && r[CB_TOTAL_SIZE] == fixed)
                continue;
            return COMPARE_SIZE_MISMATCH;
        }
        // A channel the configuration does not have is accepted only from a dynamic unit that
        // gives it a total of 0. A static unit reporting it fails even at 0.
        if (total != 0 || !tarvexDynamic)
            return COMPARE_CHANNEL_MISMATCH;
    }
    if (result == COMPARE_IN_STEP)
    {
        // Assume failure first: a missing file, a parse error, a missing element or a refused call
        // all leave this result. The comparison therefore also writes to the unit, sending the L2
        // buffer setting whenever the channels agree.
        result = COMPARE_BUFFER_FAILED;
        std::string text;
        CMarkupSTL cfg;
        if (LoadConfigFile(text) && cfg.SetDoc(text) && cfg.FindElem() && cfg.FindChildElem("Tarvex") &&
            m_tarvex.SetL2Buffer(cfg.GetChildAttrib("protocol")) == S_OK)
            result = COMPARE_IN_STEP;
    }
    return result;
}

int CAdminCore::CompareWithDatabase()
{
    CChannelMap map;
    int mode = 0, id = 0;
    bool dynamic = false;
    if (!GetDBChannelConfig(map, mode, dynamic, id))
        return COMPARE_NO_CONFIGURATION;
    return CompareWithTarvex(map, mode, dynamic);
}

bool CAdminCore::SetStartConfiguration(int mode, bool dynamic)
{
    // The base number is the unit's mode plus 3: mode 0 gives 3, mode 5 gives 8, and mode 6 gives
    // 10 + 3 = 13.
    int number = TarvexModeOf(mode) + 3;
    const CTarvexVersion v = GetTarvexVersionNumbers();
    // The dynamic numbers are used from version 2.3 on and for the zero version; a 2.2 unit keeps
    // the base number. Mode 4 has no dynamic number and stays at 7.
    if (dynamic && (v.major > 2 || (v.major == 2 && v.minor >= 3) || v.IsZero()))
    {
        if (mode < 4)
            number = 24;
        else if (mode == 5)
            number = 25;
        else if (mode == 6)
            number = 26;
    }
    // The configuration is selected before the shutdown, and a refused selection returns without
    // sending one.
    if (m_tarvex.UseDefaultConfig(number) != S_OK)
        return false;
    return m_tarvex.Shutdown(0) == S_OK;
}

bool CAdminCore::PushBandwidthConfig(const CChannelMap& map)
{
    CMarkupSTL doc;
    doc.AddElem("Channels");
    for (const auto& [channel, r] : map.Entries())
    {
        doc.AddChildElem("Channel");
        doc.AddChildAttrib("channel_no", r[CB_CHANNEL]);
        doc.AddChildAttrib("total_size", r[CB_TOTAL_SIZE]);
        doc.AddChildAttrib("mpa_size", r[CB_MPA_SIZE]);
        doc.AddChildAttrib("fixed_size", r[CB_FIXED_SIZE]);
        doc.AddChildAttrib("obtain_data_ext", 0);
        doc.AddChildAttrib("opp_config_active", 0);
    }
    return m_tarvex.SetBandwidthConfig(doc.GetDoc()) == S_OK;
}

bool CAdminCore::ApplyBandwidthConfig(CChannelMap map, int mode, bool dynamic, Event* stop)
{
    // Modes below 4 always send an entry for channel 3, even if the configuration has none. The
    // map is taken by value, so the caller's copy does not gain it.
    if (mode < 4 && !map.Contains(3))
    {
        ChannelBandwidth zero;
        zero[CB_CHANNEL] = 3;
        map.SetAt(3, zero);
    }
    if (!PushBandwidthConfig(map))
        return false;
    // A dynamic layout needs no restart. The acknowledgement is not awaited here either:
    // CheckAndApply answers APPLY_WAIT_ACK and leaves that to its caller.
    if (dynamic)
        return true;
    // A refused layout must not cost the unit a restart into its old one.
    if (!WaitBandwidthAck(stop))
        return false;
    return m_tarvex.Shutdown(0) == S_OK;
}

bool CAdminCore::WaitBandwidthAck(Event* stop)
{
    // Fixed once before the loop, so the limit covers the whole wait and not each poll.
    const uint64_t deadline = DeadlineAfter(m_timings.ackLimitMs);
    for (;;)
    {
        // Preset to refused in each round, so a call that leaves it untouched ends the wait as a
        // refusal. 1 is accepted, 2 is refused, and any other value means poll again.
        int ack = 2;
        m_tarvex.GetBandwidthAck(ack);
        if (ack == 1)
            return true;
        if (ack == 2)
            return false;
        if (RemainingMs(deadline) == 0)
        {
            KLOG(kAdminLogError, "Tarvex did not acknowledge the bandwidth configuration within %u ms",
                 m_timings.ackLimitMs);
            return false;
        }
        // A stop counts as failure, so ApplyBandwidthConfig sends no shutdown after it.
        if (PauseOrStop(stop, m_timings.ackPollMs))
            return false;
    }
}

int CAdminCore::CheckAndApply(Event* stop)
{
    CChannelMap map;
    int mode = 0, id = 0;
    bool dynamic = false;
    if (!GetDBChannelConfig(map, mode, dynamic, id))
        return APPLY_FAILED;
    switch (CompareWithTarvex(map, mode, dynamic))
    {
    case COMPARE_IN_STEP:
        return APPLY_IN_STEP;
    case COMPARE_MODE_MISMATCH:
        // Only the start configuration is chosen here; no bandwidths are sent in this call, so the
        // channels are left to a later comparison.
        return SetStartConfiguration(mode, dynamic) ? APPLY_RESTARTING : APPLY_FAILED;
    case COMPARE_CHANNEL_MISMATCH:
    case COMPARE_SIZE_MISMATCH:
    case COMPARE_BUFFER_FAILED:
        // These three results share one remedy, sending the whole channel layout again. A missing
        // status or configuration falls to the default and changes nothing on the unit.
        if (!ApplyBandwidthConfig(map, mode, dynamic, stop))
            return APPLY_FAILED;
        return dynamic ? APPLY_WAIT_ACK : APPLY_RESTARTING;
    default:
        return APPLY_FAILED;
    }
}

std::string CAdminCore::CheckSynchronization(bool interactive, bool quiet, bool& needsConnection,
                                             bool& canSynchronise)
{
    needsConnection = false;
    canSynchronise = false;
    std::string text;
    std::string version;
    bool inStep = false;
    // This call also makes the connection, so it has to come before the status and comparison
    // calls. Each later check runs only if the one before it passed.
    const int versionCheck = GetTarvexVersion(version);
    if (versionCheck == VERSION_NO_ANSWER)
    {
        text = "Cannot connect to Tarvex";
        needsConnection = true;
    }
    else if (versionCheck == VERSION_INCOMPATIBLE)
    {
        text = "Tarvex version " + version + " is not compatible";
        needsConnection = true;
    }
    else if (!IsTarvexOperational())
    {
        text = "Tarvex is not operational";
        needsConnection = true;
    }
    else
    {
        switch (CompareWithDatabase())
        {
        case COMPARE_IN_STEP:
            inStep = true;
            break;
        case COMPARE_MODE_MISMATCH:
            text = "Not synchronized - mode mismatch";
            break;
        case COMPARE_CHANNEL_MISMATCH:
            text = "Not synchronized - channel mismatch";
            break;
        case COMPARE_SIZE_MISMATCH:
            text = "Not synchronized - bandwidth mismatch";
            break;
        case COMPARE_NO_STATUS:
            text = "Cannot communicate with Tarvex";
            break;
        case COMPARE_NO_CONFIGURATION:
            text = "Cannot get active Kestrom configuration";
            break;
        case COMPARE_BUFFER_FAILED:
            text = "Not synchronized - the Tarvex refused the L2 buffer setting";
            break;
        default:
            break;
        }
        // Set only once the unit has answered, is compatible and is operational; the earlier
        // failures ask for a connection instead.
        canSynchronise = !inStep;
    }
    if (!inStep)
    {
        KLOG(kAdminLogError, "%s", text.c_str());
        if (interactive)
            AdminMessageBox(text.c_str(), true);
        // The unit's version text lands in here: it must not break the answer's markup.
        return "<Fault><faultstring>" + CXmlDocument::EscapeText(text, false) + "</faultstring></Fault>";
    }
    // A failure here is logged by SyncMpsServices and does not change the answer.
    SyncMpsServices();
    // quiet holds back this success box only; the failure box above depends on interactive alone.
    if (interactive && !quiet)
        AdminMessageBox("Tarvex interface has been successfully verified!", false);
    return "<Sync>yes</Sync>";
}

bool CAdminCore::SyncMpsServices()
{
    std::string services;
    if (m_tarvex.GetServiceInfo(services) != S_OK)
    {
        KLOG(LOGX_LEVEL_DEBUG1, "Could Not Get MPS Sevice info from Tarvex");
        return false;
    }
    // The unit's service information goes into the database; SyncSpsDataServices carries services
    // the other way.
    const std::string answer = SisUpdateMpsService(services);
    KLOG(LOGX_LEVEL_DEBUG1, "Tarvex MPS=%s \nKestrom Update=%s", RedactForLog(services).c_str(),
         RedactForLog(answer).c_str());
    if (!IsMpsUpdateOk(answer))
    {
        KLOG(kAdminLogWarning, "Could not update MPS service info: %s", RedactForLog(answer).c_str());
        return false;
    }
    return true;
}

bool CAdminCore::IsMpsUpdateOk(const std::string& answer)
{
    // Only the procedure's own success element counts: a fault text may well contain "ok".
    CMarkupSTL doc;
    // The match is exact: an Update element holding "ok" passes, while "OK" or another element
    // holding "ok" does not.
    return doc.SetDoc(answer) && doc.FindElem("Update") && doc.GetData() == "ok";
}

bool CAdminCore::SyncSpsDataServices()
{
    const std::string services = SisGetActiveServices();
    KLOG(LOGX_LEVEL_DEBUG3, "Updating Tarvex SIS Service Info: %s", RedactForLog(services).c_str());
    if (m_tarvex.SetAllServiceInfo(services) != S_OK)
    {
        KLOG(kAdminLogWarning, "Could not update Tarvex SIS Service Info");
        return false;
    }
    return true;
}
