/*
 * Runs a loop on one thread that waits for the stop event, a message queue and Brenmoor's link at
 * once, then serves whichever has work. Other threads hand over sockets and requests with
 * PostThreadMessage; m_queueLock guards that queue and m_statusLock the status text. A synchronise
 * message runs Synchronize, which uses PrepareKVB, ReconfigCV and SendRescaleChannel from here.
 * Brenmoor requests that arrive in the middle of it are parked in m_deferred and handled after it
 * ends. PreFetchCVConfig has to run before ReconfigCV, which sends the text it stored.
 */
#include "TarvexCtrlThread.h"

#include "AdminLog.h"
#include "LogRedact.h"
#include "Tick.h"
#include "XmlDocument.h"

#include <poll.h>
#include <unistd.h>

namespace
{
constexpr const char* kGetReady = "<AdminCommand name=\"GetReady\"/>";
constexpr const char* kIsReady = "<AdminCommand name=\"IsReady\"/>";

// Leaves doc positioned on the root element, so a caller can read the root's attributes straight
// after the name check. Text that does not parse gives an empty name, which matches no expected
// root.
std::string RootOf(const std::string& text, CXmlDocument& doc)
{
    if (!doc.SetDoc(text) || !doc.FindElem())
        return std::string();
    return doc.TagNameAt(doc.GetMainPos());
}
} // namespace

CTarvexCtrlThread::CTarvexCtrlThread() = default;

CTarvexCtrlThread::~CTarvexCtrlThread()
{
    // The thread uses the queue and the links, so it must have ended before the members are torn
    // down.
    JoinThread();
    std::lock_guard<std::mutex> lock(m_queueLock);
    // A connect message that was never processed still owns its socket; without this loop the
    // descriptor would leak.
    for (const auto& msg : m_queue)
        if ((msg.message == WM_ADMIN_CV_CONNECT || msg.message == WM_ADMIN_BN_CONNECT) && msg.lParam >= 0)
            ::close(static_cast<int>(msg.lParam));
    m_queue.clear();
}

bool CTarvexCtrlThread::PostThreadMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                          std::string pending)
{
    {
        // The accepting flag is tested under the same lock the thread holds when it clears it, so
        // no message can slip into the queue after the thread has stopped taking them. On false
        // the socket in lParam stays with the caller.
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_bAccepting.load())
            return false;
        m_queue.push_back(ThreadMessage{message, wParam, lParam, std::move(pending)});
    }
    m_queueEvent.Set();
    return true;
}

std::string CTarvexCtrlThread::GetStatusText() const
{
    std::lock_guard<std::mutex> lock(m_statusLock);
    return m_statusText;
}

void CTarvexCtrlThread::SetStatusText(const char* text)
{
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_statusText = text;
}

bool CTarvexCtrlThread::ClassThreadProc()
{
    // Set before the ready event, so whoever waits for that event can post at once.
    m_bAccepting = true;
    m_hThreadReadyEvent->Set();
    bool quit = false;
    while (!quit)
    {
        pollfd pfd[3] = {
            {StopEvent()->Fd(), POLLIN, 0}, {m_queueEvent.Fd(), POLLIN, 0}, {m_bnLink.Fd(), POLLIN, 0}};
        // Without a Brenmoor link the third entry is left out of the poll, and its revents must
        // not be looked at.
        const int count = m_bnLink.Fd() >= 0 ? 3 : 2;
        // Bytes the link has already buffered no longer show up in poll, which could then sleep on
        // a complete message. In that case the poll is skipped, revents stay zero and the queue
        // waits for a later round.
        const int ready = m_bnLink.HasMessage() ? 1 : ::poll(pfd, static_cast<nfds_t>(count), -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            KLOG(kAdminLogError, "synchronisation thread wait failed: %d", errno);
            // Keeps a lasting poll error from turning the loop into a busy spin.
            Sleep(100);
            continue;
        }
        // Stop goes before queued work; messages left behind are cleaned up by the destructor.
        if (CheckStopEvent())
            break;
        // Hang-up and error also lead to a read, because that is where a closed link is noticed
        // and dropped.
        if (m_bnLink.HasMessage() || (count == 3 && (pfd[2].revents & (POLLIN | POLLHUP | POLLERR))))
            ServeBrenmoorLink();
        if (pfd[1].revents & POLLIN)
        {
            // The signal is consumed before the queue is emptied. A message posted in between sets
            // it again, at worst causing one empty round; the other way round its wake-up could be
            // lost.
            m_queueEvent.Wait(0);
            std::deque<ThreadMessage> batch;
            {
                // Only the swap is done under the lock, so posting does not block while a long
                // synchronisation runs.
                std::lock_guard<std::mutex> lock(m_queueLock);
                batch.swap(m_queue);
            }
            for (auto& msg : batch)
            {
                // Quit ends the loop after this batch: messages behind it in the same batch are
                // still processed.
                if (msg.message == WM_QUIT)
                    quit = true;
                else
                    ProcessThreadMessage(msg);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_bAccepting = false;
    }
    m_bnLink.Close();
    m_cvLink.Close();
    m_hThreadReadyEvent->Set();
    return true;
}

void CTarvexCtrlThread::ProcessThreadMessage(const ThreadMessage& msg)
{
    switch (msg.message)
    {
    case WM_ADMIN_CV_CONNECT:
        KLOG(LOGX_LEVEL_INFO, "ADMIN CV Connect");
        OnCVConnect(static_cast<int>(msg.lParam), msg.pending);
        break;
    case WM_ADMIN_BN_CONNECT:
        KLOG(LOGX_LEVEL_INFO, "ADMIN BN Connect");
        OnBNConnect(static_cast<int>(msg.lParam), msg.pending);
        break;
    case WM_ADMIN_SYNCHRONIZE:
    {
        KLOG(LOGX_LEVEL_INFO, "ADMIN SYNCHRONIZE");
        const uint64_t generation = SyncGenerationStarting();
        Synchronize();
        // Ended before the parked requests are handled, so those waiting for the synchronisation
        // do not also wait for service pushes.
        SyncGenerationEnded(generation);
        std::vector<std::string> deferred;
        // The swap empties the member first, leaving it ready for the next synchronisation.
        deferred.swap(m_deferred);
        for (const auto& text : deferred)
            HandleBrenmoorMessage(text);
        break;
    }
    default:
        break;
    }
}

void CTarvexCtrlThread::OnCVConnect(int fd, std::string pending)
{
    // The bytes in pending were read before the link existed and have to go in with the socket, or
    // the start of the next message would be lost.
    m_cvLink.Attach(fd, std::move(pending));
    m_cvLink.Write(kAdminConnResp);
    // Fetches afresh, so a Corvane that reconnects gets the present configuration and not the text
    // of an earlier run.
    PreFetchCVConfig();
    KLOG(LOGX_LEVEL_INFO, "Process CV Connect, CV about to Reconfig");
    ReconfigCV();
}

void CTarvexCtrlThread::OnBNConnect(int fd, std::string pending)
{
    m_bnLink.Attach(fd, std::move(pending));
    m_bnLink.Write(kAdminConnResp);
}

void CTarvexCtrlThread::ServeBrenmoorLink()
{
    std::string text;
    // Takes at most one message without waiting; further buffered ones are picked up through
    // HasMessage in the next loop round.
    switch (m_bnLink.Read(text, 0, StopEvent()))
    {
    case CCommandLink::READ_MESSAGE:
        KLOG(LOGX_LEVEL_DEBUG1, "Message received from BN");
        HandleBrenmoorMessage(text);
        break;
    case CCommandLink::READ_CLOSED:
        // Brenmoor ends when its link breaks; a new Brenmoor brings a new link.
        KLOG(kAdminLogWarning, "link to BN closed");
        m_bnLink.Close();
        break;
    default:
        break;
    }
}

// Answers just one request, SyncActiveServices from client type BN. Other messages are dropped
// without a reply.
void CTarvexCtrlThread::HandleBrenmoorMessage(const std::string& text)
{
    CXmlDocument doc;
    if (RootOf(text, doc) != "AdminWorkReq")
    {
        KLOG(LOGX_LEVEL_DEBUG1, "message from BN dropped: %s", RedactForLog(text).c_str());
        return;
    }
    const std::string clientType = doc.GetAttrib("clientType");
    const std::string action = doc.GetAttrib("action");
    KLOG(LOGX_LEVEL_DEBUG1, "Received AdminWorkReq clientType=%s strAction=%s",
         RedactForLog(clientType).c_str(), RedactForLog(action).c_str());
    if (clientType != "BN" || action != "SyncActiveServices")
        return;
    KLOG(LOGX_LEVEL_DEBUG1, "Syncing Active Services with Tarvex");
    if (!m_core.SyncMpsServices())
        KLOG(kAdminLogWarning, "MPS service sync failed, during Active Service Sync");
    // The status sent back depends on this push alone. If the MPS push fails and this one
    // succeeds, the answer is "pass" and the MPS failure shows only in the log.
    const bool pass = m_core.SyncSpsDataServices();
    if (!pass)
        KLOG(kAdminLogWarning, "SPS/DATA service sync failed, during Active Service Sync");
    CXmlDocument rsp;
    rsp.AddElem("AdminWorkRsp");
    rsp.AddAttrib("clientType", "BN");
    rsp.AddAttrib("action", "SyncActiveServices");
    rsp.AddAttrib("status", pass ? "pass" : "fail");
    m_bnLink.Write(rsp.GetDoc());
    KLOG(LOGX_LEVEL_DEBUG1, "Sent SyncActiveServices response to BN: %s", pass ? "pass" : "fail");
}

bool CTarvexCtrlThread::PreFetchCVConfig()
{
    m_configText = m_core.GetConfiguration(0);
    return true;
}

// False means the write failed; Synchronize takes that as Corvane not having the configuration.
bool CTarvexCtrlThread::ReconfigCV()
{
    KLOG(LOGX_LEVEL_INFO, "Synchronize ReconfigCV");
    CXmlDocument doc;
    doc.AddElem("AdminCommand");
    doc.AddAttrib("name", "KvbConfig");
    doc.AddChildSubDoc(m_configText.c_str());
    return m_cvLink.Write(doc.GetDoc());
}

bool CTarvexCtrlThread::ReadAnswer(CCommandLink& link, const char* command, std::string* answer)
{
    const uint32_t limit = m_core.Timings().peerReplyMs;
    // Fixed once for the whole wait, so skipped messages do not extend it: with a limit of 5000
    // ms, a request parked after 2000 ms leaves 3000 ms for the answer.
    const uint64_t deadline = DeadlineAfter(limit);
    for (;;)
    {
        std::string text;
        switch (link.Read(text, RemainingMs(deadline), StopEvent()))
        {
        case CCommandLink::READ_MESSAGE:
        {
            CXmlDocument doc;
            // Brenmoor may ask for a service push while a synchronisation waits for it.
            if (&link == &m_bnLink && RootOf(text, doc) == "AdminWorkReq")
            {
                m_deferred.push_back(text);
                continue;
            }
            // The first message that is not a parked request counts as the answer, whatever it
            // says. That is why PrepareKVB calls DropStale before each question.
            if (answer != nullptr)
                *answer = text;
            return true;
        }
        case CCommandLink::READ_TIMEOUT:
            KLOG(kAdminLogError, "Synchronize:: no answer from %s to %s within %u ms", link.Name().c_str(),
                 command, limit);
            return false;
        case CCommandLink::READ_TOO_LONG:
            continue;
        case CCommandLink::READ_CLOSED:
            KLOG(kAdminLogWarning, "Synchronize:: link to %s closed while waiting for its answer to %s",
                 link.Name().c_str(), command);
            link.Close();
            return false;
        // Any other result ends the wait without a log line.
        default:
            return false;
        }
    }
}

void CTarvexCtrlThread::DropStale(CCommandLink& link)
{
    if (!link.IsOpen())
        return;
    std::string text;
    for (;;)
    {
        // A zero timeout reads only what is there already; the loop ends when no further message
        // comes out.
        const auto result = link.Read(text, 0, StopEvent());
        if (result == CCommandLink::READ_CLOSED)
        {
            link.Close();
            return;
        }
        if (result != CCommandLink::READ_MESSAGE)
            return;
        CXmlDocument doc;
        if (&link == &m_bnLink && RootOf(text, doc) == "AdminWorkReq")
            m_deferred.push_back(text);
        else
            KLOG(LOGX_LEVEL_DEBUG1, "late message from %s dropped: %s", link.Name().c_str(),
                 RedactForLog(text).c_str());
    }
}

// Asks Corvane and Brenmoor to get ready, then asks Corvane whether it is. A missing answer is
// tolerated: the result is false only when Corvane answers IsReady without the Ready status. A
// failed write skips the wait, so an absent peer costs no time.
bool CTarvexCtrlThread::PrepareKVB()
{
    // Before each step: an answer that came after its wait ran out must not pass for this one.
    DropStale(m_cvLink);
    if (m_cvLink.Write(kGetReady) && ReadAnswer(m_cvLink, "GetReady"))
        KLOG(LOGX_LEVEL_INFO, "Synchronize:: GetReady to/from CV");
    DropStale(m_bnLink);
    if (m_bnLink.Write(kGetReady) && ReadAnswer(m_bnLink, "GetReady"))
        KLOG(LOGX_LEVEL_INFO, "Synchronize:: GetReady to/from BN");
    DropStale(m_cvLink);
    std::string ready;
    if (m_cvLink.Write(kIsReady) && ReadAnswer(m_cvLink, "IsReady", &ready))
    {
        KLOG(LOGX_LEVEL_INFO, "Synchronize:: isReady to/from CV");
        // Corvane says when its mux thread could not be brought to a point where it takes a new
        // configuration; the unit may still be brought in step, but the synchronisation failed.
        if (ready.find("<CvStatus>Ready</CvStatus>") == std::string::npos)
        {
            // Only the reason is recorded here. The status text is left to Synchronize, which
            // still brings the unit in step first.
            m_syncFailure = "Corvane was not ready to be reconfigured (its frame link is down or stalled)";
            return false;
        }
    }
    return true;
}

bool CTarvexCtrlThread::SendRescaleChannel(int channel)
{
    // The tick count is written as a signed number, so it turns negative once it passes
    // 2147483647.
    const std::string text = "<AdminCommand name=\"RescaleChannel\"><Channel id=\"" +
                             std::to_string(channel) + "\"/><Time t=\"" +
                             std::to_string(static_cast<int32_t>(GetTickCount())) + "\"/></AdminCommand>";
    if (!m_cvLink.Write(text))
        return false;
    KLOG(LOGX_LEVEL_INFO, "Synchronize:: ReScale CV Channel %d, %s", channel, text.c_str());
    return true;
}

bool CTarvexCtrlThread::SendSyncConfiguration(const std::string& configuration)
{
    // The configuration goes in unescaped, so it must already be well-formed XML.
    if (!m_cvLink.Write("<AdminCommand name=\"SyncConfiguration\">" + configuration + "</AdminCommand>"))
        return false;
    KLOG(LOGX_LEVEL_INFO, "Sending Sync Configuration Message to CV");
    KLOG(LOGX_LEVEL_DEBUG1, "%s", configuration.c_str());
    return true;
}

bool CTarvexCtrlThread::SendUpdateCaService(const std::string& text)
{
    const std::string message = "<AdminCommand name=\"UpdateCaService\">" + text + "</AdminCommand>";
    if (!m_bnLink.Write(message))
        return false;
    KLOG(LOGX_LEVEL_INFO, "%s", RedactForLog(message).c_str());
    return true;
}
