// A synchronisation as the synchronisation thread runs it: Corvane's rescaling and readiness
// around bringing the Tarvex in step, then Corvane's new configuration.
#include "TarvexCtrlThread.h"

#include "AdminLog.h"
#include "LogRedact.h"
#include "MarkupSTL.h"
#include "PlainText.h"
#include "Tick.h"

#include <cstdlib>

// Synchronize calls this twice with the same old status. Phase 1, before the unit changes, handles
// channels that shrink, such as 12000 to 8000; phase 0, afterwards, those that grow or stay equal.
// A listed channel thus falls into just one of the phases.
int CTarvexCtrlThread::ReScale(const std::string& tarvexStatus, const CChannelMap& map, bool dynamic,
                               int phase)
{
    int result = 0;
    CMarkupSTL doc;
    // Both the database and the unit's status must say dynamic. An unreadable status means no
    // rescaling, not an error.
    if (!doc.SetDoc(tarvexStatus) || !doc.FindElem("Channels") || !dynamic || doc.GetAttrib("dynamic") != "1")
        return result;
    while (doc.FindChildElem("Channel"))
    {
        // A missing flag skips the channel as well, since only the text "0" passes.
        if (doc.GetChildAttrib("sis_flag") != "0")
            continue;
        const int channel = DecimalOf(doc.GetChildAttrib("channel_no"));
        ChannelBandwidth r;
        if (!map.Lookup(channel, r))
            continue;
        const int oldSize = DecimalOf(doc.GetChildAttrib("fixed_size"));
        const int newSize = r[CB_FIXED_SIZE];
        if (phase == 1 && newSize < oldSize)
        {
            KLOG(LOGX_LEVEL_INFO,
                 "Synchronize:: ReScale CV Channel %d , new config SMALLER than before new %d old %d",
                 channel, newSize, oldSize);
            SendRescaleChannel(channel);
            // Synchronize tests only whether this is above zero.
            result = 20;
        }
        else if (phase == 0 && newSize >= oldSize)
        {
            KLOG(LOGX_LEVEL_INFO,
                 "Synchronize:: ReScale CV Channel %d , new config EQUAL/LARGER than before new %d old %d",
                 channel, newSize, oldSize);
            SendRescaleChannel(channel);
        }
    }
    return result;
}

// Returns false so that a failing step can end in a single return statement. A later failure
// replaces the reason of an earlier one.
bool CTarvexCtrlThread::FailSync(const char* status, std::string reason)
{
    SetStatusText(status);
    m_syncFailure = std::move(reason);
    return false;
}

// Repeats check and apply until the unit reports being in step, which is the only way to return
// true.
bool CTarvexCtrlThread::RestartTarvex()
{
    const CAdminTimings& timings = m_core.Timings();
    for (int round = 0; round < kMaxApplyRounds; ++round)
    {
        switch (m_core.CheckAndApply(StopEvent()))
        {
        case APPLY_IN_STEP:
            SetStatusText("OK");
            return true;
        case APPLY_WAIT_ACK:
            SetStatusText("Wait For BWAMTX...");
            if (!m_core.WaitBandwidthAck(StopEvent()))
                return FailSync("Sync Error", "the Tarvex did not acknowledge the bandwidth configuration");
            // Goes to the next round, which checks again whether the unit is now in step.
            continue;
        case APPLY_RESTARTING:
            // Leaves only the switch, so control goes on to the wait for the restart below.
            break;
        default:
            return FailSync("Sync Error",
                            "the Tarvex's configuration could not be read, compared or applied");
        }

        SetStatusText("Restart...");
        const uint64_t deadline = DeadlineAfter(timings.restartLimitMs);
        for (;;)
        {
            // Serves as both the pause between polls and the watch for stop. It comes first, so
            // the unit gets one interval before it is asked.
            if (StopEvent()->Wait(timings.restartPollMs))
            {
                // The wait has consumed the stop signal; it is set again so that the thread's main
                // loop sees it too.
                StopEvent()->Set();
                return FailSync("Stopped", "Administrator is stopping");
            }
            std::string version;
            const int check = m_core.GetTarvexVersion(version);
            // A wrong version will not mend by waiting, so it ends the run at once; other
            // unsuccessful checks are repeated until the deadline.
            if (check == VERSION_INCOMPATIBLE)
                return FailSync("Bad Tarvex Vesion",
                                "the restarted Tarvex reports version \"" + version + "\"");
            // 2.2 units have no operational flag worth waiting for: answering is enough.
            if (check == VERSION_COMPATIBLE &&
                (version.rfind("2.2.", 0) == 0 || m_core.IsTarvexOperational()))
                break;
            // Tested after the query, so the unit is asked at least once however short the limit
            // is.
            if (RemainingMs(deadline) == 0)
                return FailSync("Sync Error", "the Tarvex was not back within " +
                                                  std::to_string(timings.restartLimitMs) +
                                                  " ms of its restart");
        }
    }
    return FailSync("Sync Error", "the Tarvex was still not in step after " +
                                      std::to_string(kMaxApplyRounds) + " rounds of configuration");
}

void CTarvexCtrlThread::Synchronize()
{
    // Clears a signal left by an earlier run, which would otherwise pass for the end of this one.
    m_syncReady.Reset();
    KLOG(LOGX_LEVEL_INFO, "Synchronize:: about to call PreFetchCVConfig");
    PreFetchCVConfig();

    // A unit that restarted its control link forgot where to send its replies: register anew.
    m_syncFailure.clear();
    // A failed connect does not end the run: Corvane is still prepared and sent its configuration,
    // and the failure is recorded further down.
    const bool linked = m_core.ConnectTarvex();
    std::string tarvexStatus;
    // Has to be read before RestartTarvex changes the unit, because both ReScale calls need the
    // old sizes.
    m_core.ReadBandwidthStatus(tarvexStatus);
    CChannelMap map;
    int mode = 0, id = 0;
    bool dynamic = false;
    m_core.GetDBChannelConfig(map, mode, dynamic, id);

    SetStatusText("Rescaling CV...");
    const int rescaled = ReScale(tarvexStatus, map, dynamic, 1);

    KLOG(LOGX_LEVEL_INFO, "Synchronize:: about to call PrepareKVB");
    // A false result is held back until the unit has been dealt with. It then turns an "OK" status
    // into an error, keeping the reason PrepareKVB recorded.
    const bool prepared = PrepareKVB();
    KLOG(LOGX_LEVEL_INFO, "Synchronize done calling PrepareKVB");

    if (rescaled > 0)
    {
        SetStatusText("Allowing L2 Buffer to Drain...");
        KLOG(LOGX_LEVEL_INFO, "Synchronize:: L2 Buffer may not be drained");
    }

    SetStatusText("Synchronizing...");
    if (!linked)
        FailSync("Sync Error", "the Tarvex's control link cannot be connected");
    else
        RestartTarvex();
    // Sent even when the unit failed, using the text fetched at the start of this run.
    const bool cvConfigured = ReconfigCV();
    ReScale(tarvexStatus, map, dynamic, 0);
    // The unit may be in step now, but a program that could not take the configuration is not;
    // nor is one that is not linked: Corvane must have the configuration, and Brenmoor must be
    // there to feed it.
    if (!prepared && GetStatusText() == "OK")
        SetStatusText("Sync Error");
    else if (GetStatusText() == "OK" && !cvConfigured)
        FailSync("Sync Error", "Corvane is not linked to Administrator and did not get the configuration");
    else if (GetStatusText() == "OK" && !m_bnLink.IsOpen())
        FailSync("Sync Error", "Brenmoor is not linked to Administrator");
    const std::string status = GetStatusText();
    if (status != "OK")
        KLOG(kAdminLogError, "Synchronize failed with status \"%s\": %s", status.c_str(),
             m_syncFailure.empty() ? "no reason recorded" : RedactForLog(m_syncFailure).c_str());

    KLOG(LOGX_LEVEL_INFO, "Synchronize:: routine done about to se m_hSyncReady Event");
    // Set after success and failure alike, once the status text is final, so a waiter has to read
    // the status to learn the outcome.
    m_syncReady.Set();
}
