#include "LoginThread.h"

#include <poll.h>
#include <pugixml.hpp>
#include <sys/socket.h>

#include "BrenmoorLog.h"
#include "EventSummary.h"
#include "LogRedact.h"
#include "LoginGuard.h"
#include "LoginWaits.h"
#include "MainWindow.h"
#include "ProductDatabase.h"
#include "SXPMessage.h"
#include "SqlXmlCommand.h"
#include "Tick.h"
#include "XmlText.h"

namespace
{
constexpr int32_t kModuleBrenmoor = 1;
} // namespace

CLoginThread::CLoginThread(int socket, CProductDatabase* db, std::string address, uint32_t timeoutMs)
    : m_db(db), m_address(std::move(address)), m_source(m_address), m_timeoutMs(timeoutMs)
{
    m_coreSocket.m_socket = socket;
    // Run by the pool, not as a thread: its stop event, which ends the socket's waits, is made here.
    m_hStopThreadEvent = std::make_unique<Event>(true, false);
}

CLoginThread::~CLoginThread()
{
    JoinThread();
    m_coreSocket.Close();
}

bool CLoginThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    ProcessLogin();
    m_hThreadReadyEvent->Set();
    return true;
}

void CLoginThread::NewEvent(const std::string& text, int32_t type, const char* kind)
{
    if (m_events && *kind)
        m_events->Add(kind, m_address, text, type);
    // The database serialises its callers itself, so the login writes its events directly.
    else if (m_db)
        m_db->InsertModuleEvent(kModuleBrenmoor, Utf8Prefix(XmlSafeText(text), 100), type, 0);
}

bool CLoginThread::ClientGone() const
{
    pollfd p{m_coreSocket.m_socket, POLLIN | POLLRDHUP, 0};
    int n;
    do
        n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 || (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

bool CLoginThread::ProcessLogin()
{
    NewEvent("New connection from " + m_address, 0, "connection");
    bool ok = false;
    std::string text;
    const int size =
        m_reader.Read(m_coreSocket.m_socket, m_hStopThreadEvent.get(), DeadlineAfter(m_timeoutMs), text);
    if (size < 1)
    {
        if (size == BN_READ_TIMEOUT)
            KLOG_REPEAT(BN_ERROR, "Error, no login from %s within %u ms", m_address.c_str(), m_timeoutMs);
        else if (size == BN_READ_BAD_BINARY)
            KLOG_REPEAT(BN_ERROR, "Error, attachment before login from %s refused", m_address.c_str());
        else
            KLOG_REPEAT(BN_ERROR, "Error, Size returned from socket.read --> %d", size);
    }
    else if (ParseLogin(text))
    {
        KLOG(BN_DEBUG2, "Send Message WM_BN_NEWSESSION");
        SWindowMessage m;
        m.message = WM_BN_NEWSESSION;
        m.wParam = static_cast<uintptr_t>(m_coreSocket.m_socket);
        m.lParam = m_accountId;
        m.text = m_address;
        m.bytes = m_reader.TakeRest();
        if (m_window && m_window->SendMessage(std::move(m)) >= 0)
        {
            m_coreSocket.m_socket = -1; // the session owns it now
            ok = true;
        }
    }
    if (!ok && m_bClaimed && m_window)
    {
        SWindowMessage m;
        m.message = WM_BN_RELEASE_ACCOUNT;
        m.lParam = m_claimedAccount;
        m_window->PostMessage(std::move(m));
    }
    if (!ok && m_coreSocket.m_socket >= 0)
    {
        // The answer already written still reaches the client: a graceful close, never a long linger.
        shutdown(m_coreSocket.m_socket, SHUT_WR);
        m_coreSocket.Close();
    }
    return ok;
}

bool CLoginThread::ParseLogin(const std::string& text)
{
    SXPMessage message(text);
    if (!message.IsValid())
    {
        KLOG_REPEAT(BN_ERROR, "msg is not valid SXP Message ");
        return false;
    }
    if (!message.IsLogin())
        return false;
    m_accountId = ValidateLogin(message);
    if (m_gone)
        return false;
    uint32_t waitMs = 0;
    if (m_guard && m_accountId == -1 && m_badCredentials)
        // Repeated wrong names or passwords of one source wait longer and longer for their
        // answer; a login refused unchecked waits out what is left of the source's wait.
        waitMs =
            m_heldBackMs > 0 ? m_heldBackMs : m_guard->OnFailure(m_source, m_loginName, GetTickCount64());
    else if (m_guard && m_accountId != -1)
        m_guard->OnSuccess(m_source, m_loginName, GetTickCount64());
    if (waitMs > 0)
    {
        AnswerLater(message, waitMs);
        return false;
    }
    const bool written = SendLoginResponse(message);
    return m_accountId != -1 && written;
}

void CLoginThread::AnswerLater(SXPMessage& message, uint32_t waitMs)
{
    // The slot was for the password check, which is over: the wait must not keep others out.
    if (m_slotHeld)
    {
        m_guard->Release(m_source);
        m_slotHeld = false;
    }
    if (!m_waits || !m_waits->Add(m_coreSocket.m_socket, ResponseText(message), waitMs, m_source))
    {
        KLOG_REPEAT(BN_WARNING,
                    "Error, too many failed logins waiting for their answer: the one from %s closed",
                    m_address.c_str());
        return;
    }
    m_coreSocket.m_socket = -1;
    m_handedOn = true;
}

int32_t CLoginThread::ValidateLogin(SXPMessage& message)
{
    auto refuse = [&](const std::string& text, const char* kind)
    {
        NewEvent(text, 1, kind);
        message.SetFault(-1, text);
        return -1;
    };
    std::string name;
    std::string password;
    if (!message.GetLogin(name, password))
    {
        KLOG_REPEAT(BN_ERROR, "parse Login error from %s", m_address.c_str());
        m_badCredentials = true;
        return refuse("Failed to parse login message from " + m_address, "parse");
    }
    // A name longer than any account's is counted by its first bytes, so that no name grows the table.
    m_loginName = name.substr(0, LOGIN_MAX_NAME + 1);
    // The name goes into the answer and the event table: whatever bytes it holds, they stay text.
    const std::string shownName = XmlSafeText(name);
    if (m_guard)
        m_heldBackMs = m_guard->HeldBackMs(m_source, m_loginName, GetTickCount64(), m_trusted);
    if (m_heldBackMs > 0)
    {
        // Not checked while the source's last failure waits: answered as a failure when it ends.
        KLOG_REPEAT(BN_ERROR, "login of %s from %s held back %u ms after its failures, not checked",
                    RedactForLog(shownName, 64).c_str(), m_address.c_str(), m_heldBackMs);
        m_badCredentials = true;
        return refuse("Failed login: " + shownName + " from " + m_address, "failed");
    }
    // The check is slow on purpose: a few run at once, taken by use (the sources with fewer checks
    // lately first), a source that failed before behind those that did not. A client that has gone
    // takes none.
    // (A name or password too long for any account is refused without one.)
    const bool checked = m_guard && name.size() <= LOGIN_MAX_NAME && password.size() <= LOGIN_MAX_NAME;
    const int check = checked ? m_guard->BeginCheck(m_source, m_loginName, m_trusted, GetTickCount64(),
                                                    [this]
                                                    {
                                                        m_gone = m_gone || ClientGone();
                                                        return m_gone || m_hStopThreadEvent->Wait(0);
                                                    })
                              : CLoginGuard::CHECK_FRESH;
    if (check == CLoginGuard::CHECK_STOPPED)
    {
        if (m_gone)
        {
            KLOG_REPEAT(BN_DEBUG1, "login of %s from %s dropped: the client left before its check",
                        RedactForLog(shownName, 64).c_str(), m_address.c_str());
            return -1;
        }
        return refuse("Failed login: " + shownName + " from " + m_address, "failed");
    }
    if (check == CLoginGuard::CHECK_OVER_BOUND)
    {
        // The same answer as a wrong password, without the cost of a check.
        KLOG_REPEAT(BN_ERROR, "login of %s from %s refused unchecked: too many guesses at the account",
                    RedactForLog(shownName, 64).c_str(), m_address.c_str());
        m_badCredentials = true;
        return refuse("Failed login: " + shownName + " from " + m_address, "failed");
    }
    // Every check is recorded (a debug record), so that the guessing rate can be seen.
    KLOG(BN_DEBUG2, "password check of %s from %s (%s)", RedactForLog(shownName, 64).c_str(),
         m_address.c_str(), m_source.c_str());
    const int32_t accountId = Authenticate(name, password);
    if (checked)
        m_guard->EndCheck(check);
    if (accountId == -1)
    {
        // The account is named (never the password), as in the refusal's event.
        KLOG_REPEAT(BN_ERROR, "authentic error on login %s from %s", RedactForLog(name, 64).c_str(),
                    m_address.c_str());
        m_badCredentials = true;
        return refuse("Failed login: " + shownName + " from " + m_address, "failed");
    }
    int active = 0;
    if (!m_db || m_db->IsAccountActive(accountId, active) < 0)
    {
        KLOG(BN_ERROR, "Login Failed:active session validation failed ");
        return refuse("Failed login: active session validation failed!!", "active-check");
    }
    // Session rows are written only when a session opens: two logins before that would both pass
    // the check above, so the account is claimed now, on the one thread that owns the sessions.
    if (active == 0 && m_accountType == "service" && m_window)
    {
        SWindowMessage m;
        m.message = WM_BN_CLAIM_ACCOUNT;
        m.lParam = accountId;
        m_bClaimed = m_window->SendMessage(std::move(m)) == 1;
        if (m_bClaimed)
            m_claimedAccount = accountId;
        else
            active = 1;
    }
    if (active != 0)
    {
        KLOG_REPEAT(BN_WARNING, "Failed login: service is already active!!");
        return refuse("Failed login: service is already active!!", "already-active");
    }
    const std::string text = "New login: " + shownName + " from " + m_address;
    NewEvent(text, 0);
    message.SetFault(0, text);
    return accountId;
}

int32_t CLoginThread::Authenticate(const std::string& loginName, const std::string& password)
{
    if (loginName.size() > LOGIN_MAX_NAME)
    {
        KLOG_REPEAT(BN_ERROR, "login name length %d is grater than max length %d",
                    static_cast<int>(loginName.size()), static_cast<int>(LOGIN_MAX_NAME + 1));
        return -1;
    }
    if (password.size() > LOGIN_MAX_NAME)
    {
        KLOG_REPEAT(BN_ERROR, "password length %d is grater than max length %d",
                    static_cast<int>(password.size()), static_cast<int>(LOGIN_MAX_NAME + 1));
        return -1;
    }
    std::vector<CAuthenticateRow> rows;
    int returnValue = 0;
    if (!m_db || m_db->Authenticate(loginName, password, rows, returnValue) < 0 || rows.empty())
        return -1;
    m_accountType = rows[0].accountType.substr(0, LOGIN_MAX_NAME);
    return rows[0].accountId;
}

bool CLoginThread::SendLoginResponse(SXPMessage& message)
{
    const std::string text = ResponseText(message);
    return m_coreSocket.BlockingWrite(text.c_str(), static_cast<int>(text.size()) + 1);
}

std::string CLoginThread::ResponseText(SXPMessage& message)
{
    std::string body;
    if (m_accountId != -1)
    {
        if (m_accountType == "service")
        {
            CSqlXmlCommand command(*m_db);
            pugi::xml_document doc;
            if (command.Execute("EXEC pr_get_serviceinfo_onlogin " + std::to_string(m_accountId)) >= 0)
                doc.load_string(command.ReadResult().c_str());
            pugi::xml_node root = doc.child("ROOT");
            pugi::xml_node service = root.child("Service");
            bool verified = false;
            if (!root)
                KLOG(BN_ERROR, "ROOT not FOUND");
            else if (!service)
                KLOG(BN_ERROR, "Service not FOUND");
            else if (std::string(service.attribute("type").value()) == "audio" &&
                     !service.child("AudioConfig"))
                KLOG(BN_ERROR, "Service configuration cannot be verified");
            else
                verified = true;
            if (!verified)
            {
                // No session without a configuration: it would open a pipe for program 0, mode 0.
                message.SetFault(-1, "Service configuration cannot be verified..!!");
                m_accountId = -1;
            }
            else
            {
                pugi::xml_document answer;
                pugi::xml_node response = answer.append_child("LoginResponse");
                response.append_attribute("result").set_value("ok");
                response.append_attribute("accountType").set_value(m_accountType.c_str());
                response.append_copy(service);
                body = SXPMessage::NodeText(response);
            }
        }
        else if (m_accountType == "admin" || m_accountType == "ecmg")
            body = "<LoginResponse result=\"ok\" accountType=\"" + m_accountType +
                   "\"><Version>2.0</Version></LoginResponse>";
    }
    const std::string text = message.MakeResponse(body);
    KLOG(BN_DEBUG3, "Login Response from BN --> %s", RedactForLog(text).c_str());
    return text;
}
