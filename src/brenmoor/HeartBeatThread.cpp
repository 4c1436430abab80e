/*
 * Keeps the link to Administrator on a thread of its own. After the connect request and its
 * answer, one loop waits for the stop event, Administrator's commands, CMS messages and the next
 * status stamp. Work is passed between the two sides: a CMS token becomes a request to
 * Administrator, and Administrator's answers and commands become CMS messages or a window message.
 * m_framer is shared by the connect step and the loop, so bytes received early are not lost.
 */
#include "HeartBeatThread.h"

#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <sys/socket.h>

#include "BrenmoorLog.h"
#include "CMS.h"
#include "CmsPayloads.h"
#include "CmsSend.h"
#include "LogRedact.h"
#include "MainWindow.h"
#include "ProductDatabase.h"
#include "SessionThread.h"

namespace
{
constexpr int32_t kModuleBrenmoor = 1;
constexpr int kReadSize = 4096;
} // namespace

// The split address parts are kept as the sender of what SendCms sends. When the subscription
// fails, m_queue is null and the thread still serves Administrator, just without CMS messages.
CHeartBeatThread::CHeartBeatThread(CProductDatabase* db, CMS* cms, const char* cmsAddress)
    : m_db(db), m_cms(cms), m_socket(&m_hStopThreadEvent), m_nextStamp(GetTickCount64() + 1000)
{
    std::strncpy(m_address, cmsAddress, sizeof m_address - 1);
    cmsSplitAddress(m_address, m_domain, m_program, m_thread, m_instance);
    if (!m_cms || !m_cms->cmsSubscribe(m_address, &m_queue))
    {
        KLOG(BN_ERROR, "Error with the initialization of input Queue");
        m_queue = nullptr;
    }
}

CHeartBeatThread::~CHeartBeatThread()
{
    // The thread uses both the queue and the socket, so it must have ended before either is given
    // up.
    JoinThread();
    if (m_queue)
        m_cms->cmsUnsubscribe(m_queue);
    m_socket.Close();
}

bool CHeartBeatThread::Start(const std::string& adminAddress, uint16_t adminPort)
{
    // Stored before the thread starts, because ClassThreadProc reads both as soon as it connects.
    m_adminAddress = adminAddress;
    m_adminPort = adminPort;
    return StartThread(1000);
}

void CHeartBeatThread::EndProgram()
{
    // Set before the quit is posted, so that code reacting to the quit already finds the reason.
    m_bAdminLost = true;
    KLOG(BN_DEBUG2, "Post Message WM_QUIT");
    if (m_window)
        m_window->PostQuit();
}

// Succeeds only when Administrator has answered with a version that is not empty. The answer is
// read through m_framer, which may be left holding commands that followed it.
bool CHeartBeatThread::ConnectToAdmin(const std::string& address, uint16_t port)
{
    try
    {
        if (!m_socket.Create())
        {
            KLOG(BN_ERROR, "Error, with socket create to admin");
            return false;
        }
        sockaddr_in target{};
        if (!MakeSocketAddress(address, port, target) || !m_socket.Connect(target, 2000))
        {
            // Where and why: Administrator's address comes from kestromCfg.xml.
            BN_REPORT("Brenmoor - Failed to connect to Admin Server! (%s:%u: %s)",
                      RedactForLog(address, 64).c_str(), static_cast<unsigned>(port),
                      m_socket.LastError() ? std::strerror(m_socket.LastError()) : "not an address");
            EndProgram();
            return false;
        }
        if (!WriteDocument(m_socket, "<AdminConnReq clientType=\"BN\"/>"))
        {
            KLOG(BN_ERROR, "Error, with AdminConnReq send message to admin");
            return false;
        }
        // One deadline covers the whole answer, so an answer arriving in small pieces does not
        // extend the wait.
        const uint64_t deadline = DeadlineAfter(m_peerTimeoutMs);
        std::string answer;
        char buffer[kReadSize];
        while (!m_framer.Next(answer))
        {
            SWaitItem items[2] = {{-1, m_hStopThreadEvent.get()}, {m_socket.m_socket, nullptr}};
            // Index 1 is the socket; a stop, a timeout and a failed wait all give up the connect
            // alike.
            if (WaitAnyItem(items, 2, RemainingMs(deadline)) != 1)
            {
                KLOG(BN_ERROR, "Error, with admin response to AdminConnReq");
                return false;
            }
            const ssize_t got = recv(m_socket.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                KLOG(BN_ERROR, "Error, with admin response to AdminConnReq");
                return false;
            }
            if (got > 0)
                m_framer.Append(buffer, static_cast<size_t>(got));
        }
        pugi::xml_document doc;
        pugi::xml_node version;
        // The order matters: the root's name is looked at only after a successful load, and
        // version is assigned only when that name fits.
        if (!doc.load_string(answer.c_str()) ||
            std::string(doc.document_element().name()) != "AdminConnResp" ||
            !(version = doc.document_element().child("Version")))
        {
            KLOG(BN_ERROR, "Error, with admin response to AdminConnReq");
            return false;
        }
        m_adminVersion = version.text().get();
    }
    catch (int)
    {
        KLOG(BN_ERROR, "Error, connect to admin exception");
        return false;
    }
    return !m_adminVersion.empty();
}

bool CHeartBeatThread::ClassThreadProc()
{
    // Set before connecting, so that a waiter on this event is not held up by the connect and the
    // wait for the answer.
    m_hThreadReadyEvent->Set();
    if (!ConnectToAdmin(m_adminAddress, m_adminPort))
        return true;
    bool done = false;
    // Commands Administrator sent right behind its answer to the connect request came in the same
    // read and are held already: the socket will not wake the wait below for them.
    std::string held;
    while (!done && m_framer.Next(held))
    {
        ProcessAdminMessage(held);
        // Looked at after each document, so a stop is noticed even when many commands are held in
        // a row.
        done = CheckStopEvent();
    }
    char buffer[kReadSize];
    while (!done)
    {
        // The order sets the priority: stop, then Administrator, then CMS. Without a queue the
        // third entry is empty and the count of 2 leaves it out.
        SWaitItem items[3] = {{-1, m_hStopThreadEvent.get()},
                              {m_socket.m_socket, nullptr},
                              {-1, m_queue ? &m_queue->GetEvent() : nullptr}};
        const uint64_t now = GetTickCount64();
        // The comparison keeps the unsigned subtraction from wrapping. With the stamp due at 61000
        // and now at 60400 the wait lasts at most 600 ms; when it is overdue, the wait is a mere
        // look.
        const uint32_t untilStamp = m_nextStamp > now ? static_cast<uint32_t>(m_nextStamp - now) : 0;
        const int which = WaitAnyItem(items, m_queue ? 3 : 2, untilStamp);
        if (which == 0)
        {
            KLOG(BN_DEBUG2, "Received Event m_hStopThreadEvent");
            done = true;
        }
        else if (which == 1)
        {
            const ssize_t got = recv(m_socket.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            // Nothing to read after all is no error; the next pass works out the wait anew, so a
            // stamp that is due still gets its turn.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got <= 0)
            {
                // A closed link ends Brenmoor as a failed one does, and is not read again.
                done = true;
                BN_REPORT("Error, Admin Disconnect ");
                EndProgram();
                continue;
            }
            // The framer has dropped its bytes when this fails, so the loop below finds nothing,
            // and the link stays open.
            if (!m_framer.Append(buffer, static_cast<size_t>(got)))
                KLOG(BN_ERROR, "Error, XML not well formed");
            std::string document;
            // One read may complete several documents or none; a partial one stays in m_framer for
            // the next read.
            while (!done && m_framer.Next(document))
            {
                ProcessAdminMessage(document);
                done = CheckStopEvent();
            }
        }
        else if (which == 2)
        {
            CmsMessage* message = nullptr;
            // The event only says that something may be queued, so the pop can still come back
            // without a message.
            if (m_cms->cmsQueuePop(m_queue, &message))
            {
                char domain[16], program[16], thread[16], instance[6], token[CMS_TOKEN_SIZE];
                cmsGetMessageInfo(message, domain, program, thread, instance, token);
                if (CmsTokenIs(token, CMS_TOKEN_SYNCSERVINFO))
                    SendSyncActiveServices();
                else
                    KLOG(BN_TRACE, "%s received --> %s :: %s", m_thread, message->Sender(), token);
                // Freed last, since the trace above still reads the sender from the message.
                m_cms->cmsFreeMessage(&message);
            }
        }
        else if (which != Event::WAIT_TIMEOUT_RESULT)
        {
            KLOG(BN_ERROR, "Heartbeat wait failed");
            done = true;
        }
        // Checked after every wake-up, not only on a quiet time-out: steady traffic on the link
        // must not starve the status stamp.
        if (!done && GetTickCount64() >= m_nextStamp)
        {
            UpdateModuleStatus();
            // Counted from the end of the update, so a slow database delays the next stamp and
            // does not cause several in a row.
            m_nextStamp = GetTickCount64() + HEARTBEAT_STAMP_PERIOD_MS;
        }
    }
    m_hThreadReadyEvent->Set();
    return true;
}

// Sorts by root element: AdminWorkRsp answers a request made here, AdminCommand asks for
// something. Anything else is logged and dropped, and the link goes on.
void CHeartBeatThread::ProcessAdminMessage(const std::string& text)
{
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str()) || !doc.document_element())
    {
        KLOG(BN_ERROR, "Error, XML not well formed");
        return;
    }
    pugi::xml_node root = doc.document_element();
    const std::string name = root.name();
    if (name == "AdminWorkRsp")
    {
        ProcessAdminWorkRsp(text);
        return;
    }
    if (name != "AdminCommand")
    {
        KLOG(BN_ERROR, "Error, AdminCommand not found");
        return;
    }
    // A missing name attribute reads as an empty string and so ends in the last branch, as an
    // unknown command.
    const std::string command = root.attribute("name").value();
    if (command == "GetReady")
        ProcessGetReady();
    else if (command == "UpdateCaService")
    {
        pugi::xml_node update = root.child("Update");
        if (!update)
        {
            KLOG(BN_ERROR, "Error, Update not found");
            return;
        }
        // Only the exact text "true" counts; any other value is passed over without a log entry.
        // For the id, strtol reads leading digits, so "12" gives 12 and a value without digits
        // gives 0.
        if (std::string(update.attribute("isCaChanged").value()) == "true")
            ProcessUpdateCaService(
                static_cast<int32_t>(std::strtol(update.attribute("serviceId").value(), nullptr, 10)));
    }
    else
        KLOG(BN_INFO, "received %s command. It is either invalid or not fully supported",
             RedactForLog(text).c_str());
}

// Last step of the round trip begun by SendSyncActiveServices: only an answer for this client
// type, this action and status "pass" leads to the rebuild message. ProcessAdminMessage has
// already parsed the same text, and on an empty document the first test would fail.
void CHeartBeatThread::ProcessAdminWorkRsp(const std::string& text)
{
    pugi::xml_document doc;
    doc.load_string(text.c_str());
    pugi::xml_node root = doc.document_element();
    if (std::string(root.attribute("clientType").value()) != "BN")
    {
        KLOG(BN_ERROR, "invalid client type received %s", RedactForLog(text).c_str());
        return;
    }
    if (std::string(root.attribute("action").value()) != "SyncActiveServices")
    {
        KLOG(BN_ERROR, "invalid action received %s", RedactForLog(text).c_str());
        return;
    }
    if (std::string(root.attribute("status").value()) != "pass")
    {
        KLOG(BN_ERROR, "AdminWorkRsp status failed %s", RedactForLog(text).c_str());
        return;
    }
    SendCms(CMS_TOKEN_REBUILDSIG, CMS_THREAD_SIG, nullptr, 0);
}

// Asks the window's loop to get ready and answers Administrator only after that loop has signalled
// the event handed over in the message.
void CHeartBeatThread::ProcessGetReady()
{
    KLOG(BN_INFO, "Started CHeartBeatThread::ProcessGetReady");
    Event ready(false, false);
    SWindowMessage m;
    m.message = WM_BN_ADMIN_GETREADY;
    m.pointer = &ready;
    if (!m_window || m_window->SendMessage(std::move(m)) < 0)
        return; // the loop has ended: no answer
    Event* events[2] = {&ready, m_hStopThreadEvent.get()};
    // There is no time limit, so further commands and status stamps wait until the event or a stop
    // comes.
    if (Event::WaitAny(events, 2, INFINITE) == 0)
        SendGetReadyResponse();
    else
    {
        KLOG(BN_DEBUG2, "Received Event Set Event m_hStopThreadEvent");
        // The wait may have taken the stop event; it is set again so that CheckStopEvent in the
        // main loop still sees it.
        m_hStopThreadEvent->Set();
    }
}

void CHeartBeatThread::SendGetReadyResponse()
{
    if (!WriteDocument(m_socket, "<AdminCommandRsp clientType=\"BN\" result=\"ok\"/>"))
        KLOG(BN_ERROR, "Error, SendGetReadyResponse failed");
}

// Only sends the request. The answer comes back later through the main loop as an AdminWorkRsp
// document.
void CHeartBeatThread::SendSyncActiveServices()
{
    const std::string text = "<AdminWorkReq clientType=\"BN\" action=\"SyncActiveServices\"/>";
    KLOG(BN_DEBUG1, "sending Sync SIS message to admin: %s", text.c_str());
    if (!WriteDocument(m_socket, text))
        KLOG(BN_ERROR, "Error, AdminWorkReq write to admin failed");
}

void CHeartBeatThread::ProcessUpdateCaService(int32_t serviceId)
{
    KLOG(BN_INFO, "Started CHeartBeatThread::ProcessUpdateCaService");
    // The payload goes out as the raw bytes of the struct, so the receiver must use the same
    // CaChangedPayload layout.
    CaChangedPayload payload{serviceId};
    SendCms(CMS_TOKEN_CACHANGED, CMS_THREAD_CAM, &payload, sizeof payload);
}

void CHeartBeatThread::UpdateModuleStatus()
{
    // Without a database the stamp is left out, while the loop keeps its schedule.
    if (m_db)
        m_db->UpdateModuleStatus(kModuleBrenmoor);
}

// The sender is this module's own split address. The receiver is given by thread name with
// instance "0", whatever m_instance is. A message that consists of its token alone passes nullptr
// and 0.
void CHeartBeatThread::SendCms(const char* token, const char* thread, const void* payload, int32_t size)
{
    CmsSendCopy(m_cms, {m_domain, m_program, m_thread, m_instance}, token, payload, size, {{thread, "0"}});
}
