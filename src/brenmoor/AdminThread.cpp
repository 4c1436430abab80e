/*
 * Relays one administration session on a single thread, between the client's socket and
 * Administrator's command port. Connect makes the handshake with Administrator first;
 * ClassThreadProc then waits on both sockets and on the reconfigure and stop events. Client bytes
 * collect in m_clientReader, and each whole envelope is unwrapped and its bare command sent
 * upstream; answers collect in m_adminFramer and go back inside an envelope. The two read methods
 * return 1 to go on and 2 to end the session. m_refusal carries a reason back to
 * ReadClientCommand, and m_clientStalled decides how the client's socket is closed at the end.
 */
#include "AdminThread.h"

#include <cerrno>
#include <pugixml.hpp>
#include <sys/socket.h>

#include "BrenmoorLog.h"
#include "CommandFault.h"
#include "LogRedact.h"
#include "SXPMessage.h"

namespace
{
// Administration answers (a whole user configuration) may be large; beyond this a peer is broken.
constexpr size_t kMaxAdminMessage = 8u << 20;
// A client's message: a command as long as Administrator takes, in its envelope.
constexpr size_t kMaxClientMessage = COMMAND_MAX_BYTES + 65536;

// The relay's answer to a message it does not pass on: the Fault Administrator gives for such a
// command, inside a command answer, so that the client's session goes on.
std::string RefusalAnswer(const std::string& why)
{
    return "<Sonavex-Envelope><Kestrom-Message>" + CommandFaultAnswer(why) + "</Kestrom-Message></Sonavex-Envelope>";
}
} // namespace

CAdminThread::CAdminThread(int clientSocket, std::string sessionKey, CProductDatabase* db,
                           int32_t sessionIndex)
    : CSessionThread(clientSocket, std::move(sessionKey), db), m_sessionIndex(sessionIndex),
      m_clientReader(kMaxClientMessage), m_adminFramer(kMaxAdminMessage)
{
    m_sessionType = "admin";
    m_reconfigureEvent = std::make_unique<Event>(false, false);
    m_reconfiguredEvent = std::make_unique<Event>(false, false);
}

// Joining here keeps the thread from outliving this class's own members: the two readers and the
// strings are destroyed before the base destructor runs, and ClassThreadProc uses them.
CAdminThread::~CAdminThread()
{
    JoinThread();
}

// Sends AdminConnReq and waits for one whole answer. It succeeds only when that answer is an
// AdminConnResp with a non-empty Version, since the return value is taken from m_adminVersion;
// another root element or unreadable XML therefore counts as a failure. An address that cannot be
// converted is handled like a refused connection: the client gets ADMIN_REFUSAL_TEXT.
bool CAdminThread::Connect()
{
    try
    {
        if (!m_upstream.Create())
        {
            KLOG(BN_ERROR, "KVB Socket Create failed");
            return false;
        }
        sockaddr_in address{};
        if (!MakeSocketAddress(m_upstreamAddress, m_upstreamPort, address) ||
            !m_upstream.Connect(address, 2000))
        {
            KLOG(BN_ERROR, "KVB Socket Connect failed");
            const std::string refusal = ADMIN_REFUSAL_TEXT;
            WriteDocument(m_coreSocket, refusal);
            return false;
        }
        if (!WriteDocument(m_upstream, "<AdminConnReq clientType=\"AdminClient\"/>"))
        {
            KLOG(BN_ERROR, "adminSession Thread send connect message failed on Write");
            return false;
        }
        // Administrator answers at once; one that does not is treated as unreachable.
        const uint64_t deadline = DeadlineAfter(m_peerTimeoutMs);
        std::string answer;
        char buffer[9216];
        while (!m_adminFramer.Next(answer))
        {
            // Index 1 is Administrator's socket; the stop event, an expired deadline and a failed
            // wait all give another result and abandon the handshake. The deadline is set once
            // before the loop, so an answer that trickles in does not extend it.
            SWaitItem items[2] = {{-1, m_hStopThreadEvent.get()}, {m_upstream.m_socket, nullptr}};
            if (WaitAnyItem(items, 2, RemainingMs(deadline)) != 1)
                return false;
            const ssize_t got = recv(m_upstream.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes means that Administrator closed the connection. The three errno values
            // only mean that nothing could be read just now, so the loop waits again for the time
            // that remains.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (got > 0)
                m_adminFramer.Append(buffer, static_cast<size_t>(got));
        }
        pugi::xml_document doc;
        if (doc.load_string(answer.c_str()) && std::string(doc.document_element().name()) == "AdminConnResp")
            m_adminVersion = doc.document_element().child("Version").text().get();
    }
    catch (int code)
    {
        KLOG(BN_ERROR, "adminSession Thread Exception %d", code);
        m_adminVersion.clear();
        return false;
    }
    return !m_adminVersion.empty();
}

// Runs the session from opening to close and returns true on both paths, so the result does not
// tell whether the session opened. Each path closes both sockets before PostSessionClose and
// clears m_bRunning after it.
bool CAdminThread::ClassThreadProc()
{
    // Set before OpenSession, which may block on the connect and the handshake. The event
    // therefore shows that the thread has started, not that the session is open; m_bRunning
    // becomes true only after that.
    m_hThreadReadyEvent->Set();
    if (!OpenSession())
    {
        KLOG(BN_ERROR, "Error Open Session Failed ");
        // Puts the end of the stream behind the refusal text that Connect may have written, rather
        // than closing straight away.
        shutdown(m_coreSocket.m_socket, SHUT_WR);
        m_coreSocket.Close();
        m_upstream.Close();
        PostSessionClose();
        m_bRunning = false;
        m_hThreadReadyEvent->Set();
        return true;
    }
    m_bRunning = true;
    AddModuleEvent("New ADMIN connection from " + m_clientAddress, 0);
    KLOG(BN_INFO, "New GARROW session(%d) opened from  %s port %d", m_sessionIndex, m_upstreamAddress.c_str(),
         m_upstreamPort);
    PostUpdateSessions();
    // Client bytes that came with the login are the first command(s).
    m_clientReader.Prime(m_pending);
    m_pending.clear();
    // The login's surplus bytes have already left the socket, so the wait below would not wake for
    // them. Without this call, a command sent together with the login would lie in the reader
    // until the client sent something more.
    bool done = m_clientReader.Held() > 0 && ReadClientCommand() == 2;
    while (!done)
    {
        try
        {
            // The order here fixes the case numbers below: 0 client, 1 Administrator, 2
            // reconfigure. The stop event, at 3, and a failed wait fall to the default and end the
            // session, so a new entry must be matched in the switch.
            SWaitItem items[4] = {{m_coreSocket.m_socket, nullptr},
                                  {m_upstream.m_socket, nullptr},
                                  {-1, m_reconfigureEvent.get()},
                                  {-1, m_hStopThreadEvent.get()}};
            switch (WaitAnyItem(items, 4, INFINITE))
            {
            case 0:
                done = ReadClientCommand() == 2;
                break;
            case 1:
                done = ForwardCommandResponse() == 2;
                break;
            case 2:
            {
                // Read before Reconfigure runs, so that ReconfigureDone gets the value as it stood
                // then and not one that changed meanwhile. Reconfigure itself has nothing to do
                // for this session type.
                const uint64_t asked = ReconfigureAsked();
                Reconfigure();
                ReconfigureDone(asked);
                break;
            }
            default:
                done = true;
                break;
            }
        }
        catch (int code)
        {
            KLOG(BN_ERROR, "adminSession Thread Exception %d", code);
            done = true;
        }
    }
    AddModuleEvent("ADMIN disconnection: from " + m_clientAddress, 0);
    KLOG(BN_INFO, "GARROW session(%d) ip:%s port:%d disconnected ", m_sessionIndex, m_upstreamAddress.c_str(),
         m_upstreamPort);
    if (m_clientStalled)
        // The client took nothing within the write limit: what is still queued for it would keep
        // the connection open for as long as it likes. It is reset instead.
        m_coreSocket.CloseWithLinger(0);
    else
    {
        // What was written to the client still reaches it; no linger holds this thread.
        shutdown(m_coreSocket.m_socket, SHUT_WR);
        m_coreSocket.Close();
    }
    m_upstream.Close();
    KLOG(BN_DEBUG2, "Post Message WM_BN_SESSION_CLOSE ");
    PostSessionClose();
    m_bRunning = false;
    m_hThreadReadyEvent->Set();
    return true;
}

// Does at most one recv, then handles every whole message the reader holds. If three and a half
// envelopes have arrived, three are processed and the half stays in m_clientReader for the next
// call. Returns 1 to go on, 2 when the client has closed, the socket failed or an answer could not
// be written.
int CAdminThread::ReadClientCommand()
{
    // Whole envelopes however the stream was cut: the reader keeps a partial one for later.
    char buffer[65536];
    if (m_coreSocket.m_socket >= 0)
    {
        const ssize_t got = recv(m_coreSocket.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return 2;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            KLOG(BN_ERROR, "Error, receiving from garrow ret: %d", 0);
            return 2;
        }
        if (got > 0)
        {
            std::vector<char> bytes(buffer, buffer + got);
            m_clientReader.Prime(bytes);
        }
    }
    for (;;)
    {
        std::string text;
        // A negative result other than BN_READ_TIMEOUT is a message the reader refuses. The loop
        // goes on after answering it, which relies on Take having moved past that message; were
        // the same one reported again, the loop would not end.
        const int size = m_clientReader.Take(text, nullptr);
        if (size == BN_READ_TIMEOUT)
            return 1; // nothing whole yet
        if (size < 0)
        {
            // Every message gets an answer: one that is not passed on gets the Fault Administrator
            // gives for such a command. Too long or too deep is refused as soon as it shows, not
            // when (or whether) the rest of it arrives.
            std::string why;
            if (size == BN_READ_TOO_LARGE)
                why = CommandTooLongText();
            else if (size == BN_READ_TOO_DEEP)
                why = CommandTooDeepText();
            else if (size == BN_READ_BAD_XML)
                why = EnvelopedCommandTextFault(text);
            // Covers the other negative codes, and bad XML in which EnvelopedCommandTextFault
            // finds no more exact reason, so that the Fault never carries an empty text.
            if (why.empty())
                why = "not a Sonavex-Envelope message";
            KLOG_REPEAT(BN_ERROR, "Error not a valid SXP Message msg --> %s (admin session(%d))", why.c_str(),
                        m_sessionIndex);
            if (!Answer(RefusalAnswer(why)))
                return 2;
            continue;
        }
        KLOG(BN_DEBUG3, "received rsp from Client: %d [%d] %s", size, 1, RedactForLog(text).c_str());
        if (!ProcessClientCommand(text))
        {
            KLOG(BN_ERROR, "Error, Parse Message error");
            if (!m_refusal.empty() && !Answer(RefusalAnswer(m_refusal)))
                return 2;
        }
    }
}

// A failed write also sets m_clientStalled, which makes ClassThreadProc reset the connection
// instead of letting queued data drain.
bool CAdminThread::Answer(const std::string& text)
{
    if (WriteDocument(m_coreSocket, text))
        return true;
    KLOG(BN_INFO, "socket write failed");
    m_clientStalled = true;
    return false;
}

// Returns true once the command has been written to Administrator; its answer comes later, through
// ForwardCommandResponse. On false, m_refusal holds the text for the client if the message lacked
// a required element, and is empty if ProcessSendingCommand failed.
bool CAdminThread::ProcessClientCommand(const std::string& text)
{
    // The member outlives the call, so a reason left from an earlier message would otherwise be
    // sent for this one.
    m_refusal.clear();
    SXPMessage message(text);
    if (!message.IsValid())
    {
        KLOG(BN_ERROR, "Error not a valid SXP Message msg --> %s", RedactForLog(text).c_str());
        m_refusal = "no Kestrom-Message element";
        return false;
    }
    if (!message.IsAdminCommand())
        m_refusal = "no admin:Command element";
    else if (ProcessSendingCommand(message))
        return true;
    KLOG(BN_ERROR, "Error, valid SXP Message msg --> %s", RedactForLog(text).c_str());
    return false;
}

bool CAdminThread::ProcessSendingCommand(SXPMessage& message)
{
    const std::string command = message.GetAdminCommand();
    // The extra byte is the string's terminating NUL, which marks the end of the document on this
    // connection: a command of 100 bytes goes out as 101.
    if (command.empty() || !m_upstream.BlockingWriteEx(command.c_str(), static_cast<int>(command.size()) + 1))
    {
        KLOG(BN_ERROR, "Error in ProcessSendingCommand with BlockingWrite");
        return false;
    }
    return true;
}

// One recv may complete no document, one or several, so the framer is emptied in a loop and a
// partial answer waits for the next call. Returns 1 to go on; 2 when Administrator is gone, its
// answer is too large or not an admin:CommandResponse, or the client cannot be written to.
int CAdminThread::ForwardCommandResponse()
{
    char buffer[9216];
    const ssize_t got = recv(m_upstream.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (got <= 0)
    {
        KLOG(BN_ERROR, "Garrow Session(%d) Disconnected", m_sessionIndex);
        return 2;
    }
    // The framer refuses to hold more than kMaxAdminMessage, 8 << 20 or 8,388,608 bytes, which
    // bounds the memory an unfinished answer can take.
    if (!m_adminFramer.Append(buffer, static_cast<size_t>(got)))
    {
        KLOG(BN_ERROR, "Error, answer of Administrator larger than %u bytes",
             static_cast<unsigned>(kMaxAdminMessage));
        return 2;
    }
    std::string document;
    while (m_adminFramer.Next(document))
    {
        KLOG(BN_DEBUG3, "fwing rsp to Garrow %d", static_cast<int>(document.size()));
        pugi::xml_document answer;
        // The nesting check must stay first: a document that fails it is then never handed to the
        // parser.
        if (!XmlNestingWithin(document) || !answer.load_string(document.c_str()) ||
            std::string(answer.document_element().name()) != "admin:CommandResponse")
        {
            KLOG(BN_ERROR, "Error no admin:CommandResponse element xml --> %s",
                 RedactForLog(document).c_str());
            return 2;
        }
        pugi::xml_document envelope;
        envelope.load_string(SXPMessage::MakeEnvelope().c_str());
        // A pugixml node belongs to its document, so the answer is deep-copied into the envelope.
        // MakeEnvelope must supply the Kestrom-Message element: on a null node append_copy does
        // nothing, and the envelope would go out without the answer.
        envelope.document_element().child("Kestrom-Message").append_copy(answer.document_element());
        const std::string text = SXPMessage::NodeText(envelope.document_element());
        KLOG(BN_DEBUG3, "%s", RedactForLog(text).c_str());
        if (!WriteDocument(m_coreSocket, text))
        {
            KLOG(BN_INFO, "socket write failed");
            m_clientStalled = true;
            return 2;
        }
    }
    return 1;
}

// Replaces out with a single Service element describing this session.
void CAdminThread::GetSessionInfo(std::string& out)
{
    pugi::xml_document doc;
    pugi::xml_node service = doc.append_child("Service");
    service.append_attribute("client").set_value(m_clientAddress.c_str());
    service.append_attribute("name").set_value("Admin Client");
    service.append_attribute("type").set_value(m_sessionType.c_str());
    service.append_attribute("time").set_value(m_startTime.c_str());
    out = SXPMessage::NodeText(service);
}
