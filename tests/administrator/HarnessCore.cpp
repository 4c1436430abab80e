/*
 * Carries out one text command of the test harness and answers with one line that begins with "ok
 * 0" or "fail -1". Run compares the operation name in turn and works directly on the core inside
 * m_sync, while sync posts a message to the running thread. The start command brings up the
 * synchronisation thread first and the listener second; Stop, reached by the stop command and by
 * the destructor, takes them down in the opposite order.
 */
#include "HarnessCore.h"

#include "Logger.h"
#include "Tick.h"

namespace
{
// An answer has to stay on one line, so a line feed is written as a backslash and an n, and a
// carriage return is dropped. Empty text leaves no trailing blank.
std::string Line(bool ok, const std::string& text)
{
    std::string out = ok ? "ok 0" : "fail -1";
    if (!text.empty())
    {
        out += ' ';
        for (char c : text)
        {
            if (c == '\n')
                out += "\\n";
            else if (c != '\r')
                out += c;
        }
    }
    return out;
}
} // namespace

void CHarnessCore::Stop()
{
    // The listener was given m_sync when it was built, so it must be gone before that thread
    // stops. The empty pointer and the cleared flag make a second call do nothing, as when the
    // destructor follows a stop command.
    if (m_listener)
    {
        m_listener->StopThread();
        m_listener->WaitForReadyEvent(30000);
        m_listener.reset();
    }
    if (m_started)
    {
        m_sync.StopThread();
        m_sync.WaitForReadyEvent(30000);
        m_sync.JoinThread();
        m_started = false;
    }
}

std::string CHarnessCore::Run(const std::string& op, std::istringstream& in, const std::string& rest)
{
    CAdminCore& core = m_sync.Core();
    if (op == "open")
    {
        std::string error;
        CDbOpenOptions options;
        options.hashIterations = 1000; // password hashing is not under test here
        const DbStatus status = core.Open(rest, "", error, options);
        return Line(status >= 0, error);
    }
    if (op == "logger")
        return Line(LoggerInit("Administrator") == LOGGER_OK, "");
    if (op == "timings")
    {
        CAdminTimings& t = core.Timings();
        in >> t.ackPollMs >> t.ackLimitMs >> t.restartPollMs >> t.restartLimitMs >> t.peerReplyMs >>
            t.handshakeMs;
        return Line(!in.fail(), "");
    }
    if (op == "tarvex-address")
    {
        std::string ip;
        int ctrlPort = 0, xPort = 0;
        in >> ip >> ctrlPort >> xPort;
        core.SetTarvexAddress(ip, ctrlPort, xPort);
        return Line(true, "");
    }
    if (op == "reply-timeout")
    {
        uint32_t ms = 0;
        in >> ms;
        core.Tarvex().SetReplyTimeoutMs(ms);
        return Line(true, "");
    }
    if (op == "start")
    {
        if (!m_sync.StartThread(1000))
            return Line(false, "synchronisation thread");
        m_started = true;
        m_sync.WaitForReadyEvent(10000);
        // Port 0 lets the system pick a free port; the number it chose goes back as the answer's
        // text.
        m_listener = std::make_unique<CAdminListenerThread>("127.0.0.1", 0, m_sync);
        m_listener->StartThread(1000);
        const int port = m_listener->WaitListening(10000);
        return Line(port > 0, std::to_string(port));
    }
    if (op == "stop")
    {
        Stop();
        return Line(true, "");
    }
    if (op == "sync")
    {
        // Reset comes before the post: a finish left from an earlier run would end the wait at
        // once, and a later reset could wipe out the new one.
        m_sync.SyncReadyEvent().Reset();
        if (!m_sync.PostThreadMessage(WM_ADMIN_SYNCHRONIZE, 0, 0))
            return Line(false, "not running");
        const bool done = m_sync.SyncReadyEvent().Wait(120000);
        return Line(done, m_sync.GetStatusText());
    }
    if (op == "check")
    {
        bool needsConnection = false, canSynchronise = false;
        const std::string answer = core.CheckSynchronization(false, true, needsConnection, canSynchronise);
        return Line(true,
                    std::to_string(needsConnection) + " " + std::to_string(canSynchronise) + " " + answer);
    }
    if (op == "compare")
        return Line(true, std::to_string(core.CompareWithDatabase()));
    if (op == "config")
    {
        int id = 0;
        in >> id;
        return Line(true, core.GetConfiguration(id));
    }
    if (op == "tarvexconfig")
        return Line(true, core.GetTarvexConfig());
    if (op == "sql")
        return Line(true, core.RunProcedureToXml(rest));
    if (op == "select")
    {
        int id = 0, dynamic = 0;
        in >> id >> dynamic;
        return Line(true, core.SelectConfiguration(id, dynamic != 0));
    }
    if (op == "configurations")
        return Line(true, core.GetConfigurations());
    if (op == "syncconfiguration")
        return Line(m_sync.SendSyncConfiguration(core.GetConfiguration(0)), "");
    if (op == "updateca")
        return Line(m_sync.SendUpdateCaService(rest), "");
    if (op == "stamp")
    {
        core.UpdateModuleStatus(CAdminCore::kAdministratorModuleId);
        return Line(true, "");
    }
    return Line(false, "unknown core operation " + op);
}
