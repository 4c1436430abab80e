/*
 * Keeps a TCP link to Administrator on a thread of its own and turns the NUL-ended XML messages
 * read from it into calls on an IControlTarget. ClassThreadProc connects, exchanges the greeting,
 * then loops over NextMessage and ProcessAdminCommand until something throws; it closes the socket
 * and starts over until the stop event is set. Bytes read but not yet used stay in m_pending,
 * which the greeting and NextMessage share. The last configuration is kept under m_configLock for
 * readers on other threads, and an event tells start-up that the target has it.
 */
#include "ControlThread.h"

#include "Tick.h"
#include "common/LogRedact.h"
#include "common/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr int kHandshakeFailed = 10;
constexpr int kMessageTooLong = 11;

std::string NodeText(pugi::xml_node node)
{
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}
} // namespace

ControlThread::ControlThread(const sockaddr_in& administrator, IControlTarget& target)
    : m_address(administrator), m_target(target)
{
}

ControlThread::~ControlThread()
{
    // The thread uses m_pending, m_configLock and the socket, so it has to end before the members
    // are destroyed; the base class destructor would run too late for that.
    JoinThread();
    m_coreSocket.Close();
}

std::string ControlThread::LastConfiguration() const
{
    std::lock_guard lock(m_configLock);
    return m_configuration;
}

// Cuts one message off the front of m_pending. Reads ignore message borders: when A, NUL, B, NUL,
// C arrive together, two calls return A and B without touching the socket, and the third reads on
// until C has its NUL.
std::string ControlThread::NextMessage()
{
    for (;;)
    {
        const size_t nul = m_pending.find('\0');
        if (nul != std::string::npos)
        {
            std::string message = m_pending.substr(0, nul);
            m_pending.erase(0, nul + 1);
            return message;
        }
        // Tested before each read, so m_pending holds at most 4194304 + 8192 = 4202496 bytes here.
        if (m_pending.size() > kMaxMessage)
        {
            KLOG(kError, "message from Administrator longer than %zu bytes without its end", kMaxMessage);
            throw kMessageTooLong;
        }
        char buffer[kReadSize];
        const int got = m_coreSocket.Read(buffer, sizeof buffer, INFINITE);
        if (got == 0)
            throw 1; // closed by the peer
        if (got > 0)
            m_pending.append(buffer, static_cast<size_t>(got));
        else if (got == -1)
            throw 1;
    }
}

void ControlThread::ConnectToAdministrator()
{
    // Half a message left from a broken link would otherwise stand in front of the new answer and
    // spoil the comparison.
    m_pending.clear();
    for (;;)
    {
        if (CheckStopEvent())
            throw kHandshakeFailed;
        if (!m_coreSocket.Create())
            throw 1;
        if (m_coreSocket.Connect(m_address, INFINITE))
            break;
        // A failed connect stays in this loop at a steady 500 ms; the growing delay and the
        // failure notice in ClassThreadProc are for failures that throw.
        m_coreSocket.Close();
        if (m_hStopThreadEvent->Wait(kRetryMs))
            throw kHandshakeFailed;
    }
    // sizeof counts the closing NUL, which goes out as the end of the message; the status replies
    // are sent the same way.
    if (!m_coreSocket.BlockingWrite(kRequest, sizeof kRequest))
        throw kHandshakeFailed;
    // The answer is compared whole: whatever TCP splits it into, it ends at its NUL.
    std::string answer;
    const uint64_t deadline = DeadlineAfter(kHandshakeMs);
    for (;;)
    {
        const size_t nul = m_pending.find('\0');
        if (nul != std::string::npos)
        {
            answer = m_pending.substr(0, nul);
            m_pending.erase(0, nul + 1);
            break;
        }
        // sizeof kAnswer is 54, 53 characters and the NUL, so 54 bytes without a NUL cannot be the
        // expected answer.
        if (m_pending.size() >= sizeof kAnswer)
        {
            KLOG(kError, "unexpected answer from Administrator: no end within %zu bytes", sizeof kAnswer);
            throw kHandshakeFailed;
        }
        char buffer[sizeof kAnswer];
        // Worked out anew before each read, so an answer that trickles in byte by byte still gets
        // 10 s in all.
        const uint32_t left = RemainingMs(deadline);
        if (left == 0)
        {
            KLOG(kError, "no answer from Administrator within %u ms", kHandshakeMs);
            throw kHandshakeFailed;
        }
        const int got = m_coreSocket.Read(buffer, static_cast<int>(sizeof kAnswer - m_pending.size()), left);
        if (got <= 0 && got != -3)
            throw kHandshakeFailed;
        if (got > 0)
            m_pending.append(buffer, static_cast<size_t>(got));
    }
    if (answer != kAnswer)
    {
        KLOG(kError, "unexpected answer from Administrator: %s", RedactForLog(answer).c_str());
        throw kHandshakeFailed;
    }
}

bool ControlThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    // A link that ends is made again: Administrator sends the configuration anew on each link.
    // Attempts that fail at once back off, so a peer that keeps refusing costs little.
    uint32_t retryMs = kRetryMs;
    bool reported = false;
    for (;;)
    {
        bool linked = false;
        try
        {
            ConnectToAdministrator();
            linked = true;
            reported = false;
            retryMs = kRetryMs;
            KLOG(LOGX_LEVEL_INFO, "control link to Administrator up");
            // Left by an exception alone: NextMessage throws when the link ends.
            for (;;)
                ProcessAdminCommand(NextMessage());
        }
        catch (int code)
        {
            KLOG(LOGX_LEVEL_DEBUG1, "control link ended (%d)", code);
        }
        catch (const std::exception& e)
        {
            KLOG(kError, "control link ended by exception: %s", e.what());
        }
        m_coreSocket.Close();
        // The program's own exit is no failure.
        if (CheckStopEvent())
            break;
        // One notice per outage: later failed attempts stay quiet until a greeting succeeds and
        // clears the flag.
        if (!reported)
        {
            m_target.OnAdminCommFailed();
            reported = true;
        }
        if (linked)
            KLOG(kError, "control link to Administrator ended; connecting again");
        else
            KLOG(LOGX_LEVEL_DEBUG1, "control link to Administrator not set up; next attempt in %u ms",
                 retryMs);
        if (m_hStopThreadEvent->Wait(retryMs))
            break;
        // Doubled after the wait: 500, 1000, 2000, 4000, 8000, 16000, then 30000, as 32000 passes
        // the cap. A link that was up starts again at 500.
        if (!linked)
            retryMs = std::min(retryMs * 2, kMaxRetryMs);
    }
    m_hThreadReadyEvent->Set();
    return true;
}

void ControlThread::WriteReady()
{
    if (!m_coreSocket.BlockingWrite(kReady, sizeof kReady))
        KLOG(kError, "socket write failed for %s msg", kReady);
}

void ControlThread::ProcessAdminCommand(const std::string& message)
{
    pugi::xml_document doc;
    doc.load_buffer(message.data(), message.size());
    pugi::xml_node root = doc.child("AdminCommand");
    if (!root)
    {
        KLOG(kError, "missing element \"AdminCommand\"");
        return;
    }
    const std::string name = root.attribute("name").value();
    if (name == "KvbConfig" || name == "SyncConfiguration")
    {
        pugi::xml_node configuration = root.child("Configuration");
        // Without a Configuration element nothing is stored or forwarded, and start-up goes on
        // waiting.
        if (!configuration)
            return;
        if (name == "SyncConfiguration")
            KLOG(LOGX_LEVEL_INFO, "got AdminCommand \"SyncConfiguration\"");
        std::string text = NodeText(configuration);
        {
            // Held for the assignment alone, so LastConfiguration does not wait for the calls into
            // the target.
            std::lock_guard lock(m_configLock);
            m_configuration = text;
        }
        m_target.SetConfiguration(text);
        m_target.RequestReconfig();
        // Signalled last: start-up wakes on it and starts the mux thread, which must find the
        // configuration already handed over.
        if (name == "KvbConfig")
            m_configReceived.Set();
    }
    else if (name == "GetReady")
    {
        WriteReady();
    }
    else if (name == "IsReady")
    {
        KLOG(LOGX_LEVEL_INFO, "Is Ready");
        // Blocks this thread until the target answers, up to 40 s with CCorvaneApp; commands that
        // arrive meanwhile wait their turn.
        if (m_target.WaitReadyToReconfig())
        {
            KLOG(LOGX_LEVEL_INFO, "Ready To Reconfig");
            WriteReady();
        }
        else
        {
            // Answering Ready here would let the synchronisation report success for a
            // configuration Corvane has not taken.
            KLOG(kError, "Not Ready To Reconfig: the mux thread reached no point to reconfigure in time "
                         "(frame link down or stalled)");
            if (!m_coreSocket.BlockingWrite(kNotReady, sizeof kNotReady))
                KLOG(kError, "socket write failed for %s msg", kNotReady);
        }
    }
    else if (name == "RescaleChannel")
    {
        m_target.RescaleChannel(std::atoi(root.child("Channel").attribute("id").value()));
    }
    else
    {
        KLOG(LOGX_LEVEL_INFO, "received \"%s\" command. It is either invalid or not fully supported",
             name.c_str());
    }
}
