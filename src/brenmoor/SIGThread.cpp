/*
 * One thread keeps the service information image up to date and hands it to an upstream peer that
 * asks for it. ClassThreadProc reads the pipe's configuration from the database, then polls the
 * upstream socket, three events and the CMS queue. Connect announces the pipe with CreateDataPipe;
 * after that the peer drives the exchange, each GetData being answered with the whole current
 * image. CMS messages and rebuilds change that image on the same thread, so an answer is not built
 * from a half-applied update. m_bSessionActive says that a configuration was read, m_connected
 * that the peer has asked for data on the present connection.
 */
#include "SIGThread.h"

#include "BrenmoorLog.h"
#include "CMS.h"
#include "CmsPayloads.h"
#include "CmsSend.h"
#include "CommandResponse.h"
#include "LogRedact.h"
#include "MainWindow.h"
#include "MarkupSTL.h"
#include "ProductDatabase.h"
#include "SqlXmlCommand.h"
#include "Tick.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace
{
constexpr int kReadSize = 9216;

// Text without a leading number gives 0 and anything behind the number is ignored: "42 x" gives 42
// and an empty text gives 0.
int32_t ToInt(const std::string& text)
{
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}
} // namespace

// The base class gets -1 as its socket because no client connection belongs to this session; the
// traffic runs over m_upstream, which the thread opens itself.
CSIGThread::CSIGThread(const std::string& sessionKey, CProductDatabase* db, CMS* cms,
                       const std::string& cmsAddress)
    : CSessionThread(-1, sessionKey, db), m_cms(cms), m_cmsAddress(cmsAddress),
      m_source(std::make_unique<CSigDbSource>(db)), m_image(*m_source)
{
    m_sessionType = "data";
    m_reconfigureEvent = std::make_unique<Event>(false, false);
    m_reconfiguredEvent = std::make_unique<Event>(false, false);
    // Splits this thread's own address into the four parts that SendCms later gives as the sender.
    cmsSplitAddress(m_cmsAddress.c_str(), m_domain, m_program, m_thread, m_instance);
    if (!m_cms || !m_cms->cmsSubscribe(m_cmsAddress.c_str(), &m_queue))
    {
        KLOG(BN_ERROR, "Error with the initialization of input Queue");
        // A null queue is allowed: the loop then polls descriptor -1, which poll ignores, and the
        // thread works without CMS messages.
        m_queue = nullptr;
    }
}

CSIGThread::~CSIGThread()
{
    // The thread must have ended before the rest, since it uses both the image and the queue. A
    // non-null m_queue also implies that m_cms is set.
    JoinThread();
    m_image.StoreChangeTrackNums();
    if (m_queue)
        m_cms->cmsUnsubscribe(m_queue);
}

void CSIGThread::SendCms(const char* token, const char* thread, const char* instance)
{
    CmsSendCopy(m_cms, {m_domain, m_program, m_thread, m_instance}, token, nullptr, 0, {{thread, instance}});
}

void CSIGThread::FullBuild()
{
    m_image.FullBuildAtStart();
}

bool CSIGThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    if (!m_db)
    {
        SessionDeactivated();
        KLOG(BN_ERROR, "Error, OpenSession Failed ");
        m_hThreadReadyEvent->Set();
        return true;
    }
    // Without SIG in the active configuration (a new database, or a station that carries none)
    // the thread waits for a reconfiguration that brings it; Brenmoor serves its clients meanwhile.
    if (OpenSession())
        SessionStarted();
    else
        KLOG(BN_INFO, "Service information waits: it starts when a configuration with the SIG service "
                      "becomes active");
    // Connect does not set this flag; it turns true only when AnswerRequest sees a GetData.
    m_connected = false;
    m_bRunning = true;
    // A connection attempt every 5 s while not connected, also when messages keep the wait from
    // ever timing out.
    uint64_t nextConnect = GetTickCount64();
    try
    {
        while (m_bRunning)
        {
            const bool wantConnect = m_bSessionActive && !m_connected;
            const uint64_t now = GetTickCount64();
            // While a connection is wanted, poll sleeps no longer than until the next attempt:
            // with nextConnect at 12000 and now at 9500 it waits at most 2500 ms.
            const uint64_t wait = wantConnect && nextConnect > now ? nextConnect - now : LOOP_WAIT_MS;
            // The branches below address these entries by index, so the order here must match
            // them. One branch runs per pass; a source that is ready but not served stays ready
            // and is found by the next poll.
            pollfd fds[5] = {{m_upstream.m_socket, POLLIN, 0},
                             {m_reconfigureEvent->Fd(), POLLIN, 0},
                             {m_hStopThreadEvent->Fd(), POLLIN, 0},
                             {m_rebuildEvent.Fd(), POLLIN, 0},
                             {m_queue ? m_queue->GetEvent().Fd() : -1, POLLIN, 0}};
            const int r = ::poll(fds, 5, static_cast<int>(wantConnect ? wait : LOOP_WAIT_MS));
            if (r > 0 && fds[0].revents)
                SendSigData();
            else if (r > 0 && fds[1].revents && m_reconfigureEvent->Wait(0))
            {
                // Saved first because Reconfigure clears m_bSessionActive. A session that was
                // already active skips SessionStarted and gets its new image through
                // m_rebuildEvent, which Reconfigure sets.
                const bool wasActive = m_bSessionActive;
                m_connected = false;
                if (Reconfigure())
                {
                    if (!wasActive)
                        SessionStarted();
                    Connect();
                }
                else if (wasActive)
                    KLOG(BN_INFO, "Service information stopped: the active configuration has no SIG service");
                // Without this the check at the end of the same pass could connect a second time,
                // as m_connected is still false right after Connect.
                nextConnect = GetTickCount64() + LOOP_WAIT_MS;
            }
            else if (r > 0 && fds[2].revents)
                m_bRunning = false;
            else if (r > 0 && fds[3].revents && m_rebuildEvent.Wait(0))
            {
                FullBuild();
                KLOG(BN_DEBUG1, "Finished rebuilding SIG data");
            }
            else if (r > 0 && fds[4].revents && m_queue->GetEvent().Wait(0))
                ProcessCmsMessage();
            // This also replaces a connection that was opened but never used: if no GetData
            // arrives before nextConnect, Connect closes the socket and starts again.
            if (m_bRunning && m_bSessionActive && !m_connected && GetTickCount64() >= nextConnect)
            {
                Connect();
                nextConnect = GetTickCount64() + LOOP_WAIT_MS;
            }
        }
    }
    catch (int code)
    {
        KLOG(BN_ERROR, "Error, SIG Thread Exception %d", code);
    }
    m_bRunning = false;
    KLOG(BN_INFO, "SIG data pipe disconnected");
    KLOG(BN_INFO, "Sig thread stopped threadID --> %d ", static_cast<int>(m_dwThreadId));
    SessionDeactivated();
    m_hThreadReadyEvent->Set();
    return true;
}

void CSIGThread::SessionStarted()
{
    // The request goes out before the build, but messages that come back are applied after it,
    // because this same thread reads the queue only once it polls again.
    SendCms(CMS_TOKEN_SYNCSERVINFO, CMS_THREAD_HEARTBEAT, "0");
    KLOG(BN_INFO, "SIG Thread started");
    FullBuild();
}

bool CSIGThread::OpenSession()
{
    KLOG(BN_DEBUG1, "CSIGThread::OpenSession()");
    return ProcessOpenSession(SIG_SERVICE_ID);
}

// Opens the session in m_DataPipe if the configuration can be read. A missing SIG service is kept
// apart in m_noSigService, so that Reconfigure does not log it as an error; other failures also
// write a module event. On failure m_DataPipe keeps its former values, and m_bSessionActive is
// left as the caller set it.
bool CSIGThread::ProcessOpenSession(int32_t serviceId)
{
    KLOG(BN_DEBUG1, "CSIGThread::ProcessOpenSession()");
    const int found = GetSigInfo(serviceId, m_DataPipe);
    m_noSigService = found == kNoSigService;
    if (m_noSigService)
    {
        KLOG(BN_INFO, "The SIG service is not part of the active configuration: no service information");
        return false;
    }
    if (found != 0)
    {
        const std::string text = "Service configuration cannot be verified";
        AddModuleEvent(text, 1);
        KLOG(BN_ERROR, "Error, SIG ProcessOpenSession  %s", text.c_str());
        return false;
    }
    m_bSessionActive = true;
    AddModuleEvent("New SIG session", 0);
    KLOG(BN_DEBUG1, "New SIG session");
    // Posted, not sent: the dialog thread may be joining this thread when it stops the broker.
    PostUpdateSessions();
    return true;
}

// Returns 0 with config filled, kNoSigService when the database answers with a Fault, and -1 when
// the command fails or the document lacks a needed element. config is written only on success.
int CSIGThread::GetSigInfo(int32_t serviceId, SSigPipeConfig& config)
{
    CSqlXmlCommand command(*m_db);
    if (command.Execute("EXEC pr_get_siginfo") < 0)
    {
        KLOG(BN_ERROR, "Error, EXEC pr_get_siginfo 0 DB cmd failed ");
        return -1;
    }
    const std::string result = command.ReadResult();
    if (result.empty())
    {
        KLOG(BN_ERROR, "Error, DB output data failed");
        return -1;
    }
    // The error messages below print this redacted copy, not the raw answer.
    const std::string shown = RedactForLog(result);
    CMarkupSTL xml;
    xml.SetDoc(result);
    if (!xml.FindElem("ROOT"))
    {
        KLOG(BN_ERROR, "Error, ROOT element not found");
        return -1;
    }
    xml.IntoElem();
    // The database's answer when no active configuration holds the SIG service.
    if (xml.FindElem("Fault"))
        return kNoSigService;
    // The search for SIG starts again at the first child of ROOT, wherever the search for Fault
    // left the position.
    xml.ResetMainPos();
    if (!xml.FindElem("SIG"))
    {
        KLOG(BN_ERROR, "Error, SIG element not found %s", shown.c_str());
        return -1;
    }
    // Values are gathered in a local copy, so that an element missing halfway cannot leave the
    // caller with a mix of old and new settings.
    SSigPipeConfig c;
    c.serviceId = serviceId;
    c.name = xml.GetAttrib("name");
    c.strServiceType = xml.GetAttrib("type");
    xml.IntoElem();
    // FindElem searches forward from the current element, so the table's order is also the order
    // the document must have. If Genre stood before BW, BW would be found, the search for Genre
    // would then run off the end, and the result would be -1.
    const struct
    {
        const char* element;
        const char* missing;
    } fields[] = {{"MimeType", "Error, could not find MimeType element %s"},
                  {"Channel", "Error, could not find Channel Element %s"},
                  {"RLSPort", "Error, could not find RLSPort Element %s"},
                  {"BW", "Error, could not find BW Element %s"},
                  {"Genre", "Error, could not find Genre Element %s"}};
    std::string values[5];
    for (int i = 0; i < 5; ++i)
    {
        if (!xml.FindElem(fields[i].element))
        {
            KLOG(BN_ERROR, fields[i].missing, shown.c_str());
            return -1;
        }
        values[i] = xml.GetData();
    }
    // The indexes follow the table above: RLSPort, at index 2, becomes the destination service.
    c.mimeType = values[0];
    c.channel = ToInt(values[1]);
    c.destinationService = ToInt(values[2]);
    c.bandwidth = ToInt(values[3]);
    c.genre = ToInt(values[4]);
    config = c;
    return 0;
}

// Replaces any upstream connection with a new one and sends the pipe request. True means only that
// the request was written; whether the peer accepts it shows when its first GetData arrives. On
// each failure the socket is closed again, so the loop can simply retry later.
bool CSIGThread::Connect()
{
    m_upstream.Close();
    if (!m_upstream.Create())
    {
        KLOG(BN_ERROR, "Error, Socket Create failed");
        return false;
    }
    sockaddr_in address{};
    if (!MakeSocketAddress(m_upstreamAddress, m_upstreamPort, address) ||
        !m_upstream.Connect(address, CONNECT_TIMEOUT_MS))
    {
        m_upstream.Close();
        return false;
    }
    if (m_DataPipe.strServiceType != "data")
    {
        KLOG(BN_ERROR, "Error, m_DataPipe.strServiceType == data");
        m_upstream.Close();
        return false;
    }
    CMarkupSTL xml;
    xml.AddElem("CreateDataPipe");
    xml.AddAttrib("type", m_DataPipe.strServiceType.c_str());
    xml.AddAttrib("genreID", m_DataPipe.genre);
    xml.AddChildElem("DataConfig");
    // Makes DataConfig the current element, so that the children added next go inside it and not
    // beside it.
    xml.IntoElem();
    xml.AddChildElem("ChannelID", m_DataPipe.channel);
    xml.AddChildElem("BW", m_DataPipe.bandwidth);
    xml.AddChildElem("Intrlv", 0);
    xml.AddChildElem("Parity", 0);
    xml.AddChildElem("qosType", "Standard-Packet");
    xml.AddChildElem("ca", "false");
    xml.AddChildElem("Priority", 1);
    xml.AddChildElem("DestinationService", m_DataPipe.destinationService);
    // Both belong to a single connection: sequence numbers start again at 0, and a request cut off
    // by the old connection must not be joined to the first bytes of the new one.
    m_answerCounter = 0;
    m_cvFramer = CNulFramer(1 << 16);
    if (!WriteDocument(m_upstream, xml.GetDoc()))
    {
        m_upstream.Close();
        return false;
    }
    return true;
}

void CSIGThread::Disconnect()
{
    m_connected = false;
    m_upstream.Close();
}

// Reads what the peer has sent and answers the complete requests in it. One read may hold part of
// a request or several, so the framer keeps the bytes until a NUL ends a request.
void CSIGThread::SendSigData()
{
    char buffer[kReadSize];
    const ssize_t got = ::recv(m_upstream.m_socket, buffer, kReadSize, MSG_DONTWAIT);
    // Nothing to read, or a signal in between, is no failure: the connection stays and the loop
    // polls again. A result of 0 means the peer has closed and is handled below with the real
    // errors.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0)
    {
        KLOG(BN_INFO, "SIG disconnecting with CV Read Socket Failed ret --> %d", static_cast<int>(got));
        Disconnect();
        return;
    }
    if (!m_cvFramer.Append(buffer, static_cast<size_t>(got)))
    {
        KLOG(BN_ERROR, "SIG disconnecting with CV: a request grew past its limit");
        Disconnect();
        return;
    }
    std::string request;
    // An answer that fails disconnects and returns false, which ends the loop before further
    // requests are taken for a closed socket.
    while (m_upstream.m_socket >= 0 && m_cvFramer.Next(request))
        if (!AnswerRequest(request))
            return;
}

bool CSIGThread::AnswerRequest(const std::string& text)
{
    CMarkupSTL request;
    request.SetDoc(text.c_str());
    if (!request.FindElem("GetData"))
    {
        KLOG(BN_ERROR, "SIG disconnecting with CV data request - received \"%s\" msg",
             RedactForLog(text).c_str());
        Disconnect();
        return false;
    }
    // The first valid request proves that the peer took the pipe, and from here the loop stops its
    // timed connection attempts.
    m_connected = true;
    const size_t length = m_image.ImageLength();
    CMarkupSTL xml;
    BeginCommandResponse(xml, "data");
    xml.AddElem("Binary");
    xml.AddAttrib("size", static_cast<int>(length));
    xml.AddAttrib("seqNum", m_answerCounter++);
    // The image follows the text's NUL, which ends right at the closing root tag.
    xml.AddAttrib("offset", 1);
    std::string out = xml.GetDoc();
    out.push_back('\0');
    // The length is given explicitly because the image may contain zero bytes. With 180 bytes of
    // text and an image of 500, the answer is 180 + 1 + 500 = 681 bytes, sent in one write.
    out.append(reinterpret_cast<const char*>(m_image.Image()), length);
    if (!m_upstream.BlockingWriteEx(out.data(), static_cast<int>(out.size())))
    {
        KLOG(BN_INFO, "SIG disconnecting with CV socket write failed: %d", m_upstream.LastError());
        Disconnect();
        return false;
    }
    // Counts image bytes only, not the XML or the NUL; the window receives the running total, not
    // the size of this answer.
    m_byteTotal += static_cast<int32_t>(length);
    if (m_window)
    {
        SWindowMessage m;
        m.message = WM_BN_DATAPIPE_UPDATE;
        m.text = m_sessionKey;
        m.lParam = m_byteTotal;
        m_window->PostMessage(std::move(m));
    }
    return true;
}

// Drops the upstream connection and reads the configuration again. The session is marked inactive
// first, so after a failure the loop makes no connection attempts until a later reconfiguration
// succeeds. The caller connects; the image is rebuilt in a later pass, when the loop sees
// m_rebuildEvent.
bool CSIGThread::Reconfigure()
{
    m_upstream.Close();
    KLOG(BN_INFO, "CSIGThread::ProcessCloseSession() OK");
    m_bSessionActive = false;
    // serviceId is still 0 if no configuration was ever read; the fixed SIG id is used then.
    if (!ProcessOpenSession(m_DataPipe.serviceId ? m_DataPipe.serviceId : SIG_SERVICE_ID))
    {
        if (!m_noSigService)
            KLOG(BN_ERROR, "Error, ProcessOpenSession failed");
        return false;
    }
    m_rebuildEvent.Set();
    return true;
}

// Takes one message from the queue and applies it to the image. Payloads are copied into a local
// struct only after their size is checked, which also avoids reading through a pointer that may
// not be aligned. A known token with too short a payload matches none of the update branches and
// ends in the log as unexpected.
void CSIGThread::ProcessCmsMessage()
{
    CmsMessage* message = nullptr;
    if (!m_cms->cmsQueuePop(m_queue, &message))
        return;
    const char* token = message->Token();
    const int32_t size = message->payloadSize;
    const unsigned char* payload = message->payload.get();
    if (CmsTokenIs(token, CMS_TOKEN_CAKEYINFO) && size >= static_cast<int32_t>(sizeof(CAKeyInfoPayload)))
    {
        CAKeyInfoPayload info;
        std::memcpy(&info, payload, sizeof info);
        // A record count above CA_MAX_KEY_RECORDS is dropped without a log entry, before the image
        // can use it.
        if (info.count <= CA_MAX_KEY_RECORDS)
            m_image.ApplyKeyInfo(info);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_CALEVEL) && size >= static_cast<int32_t>(sizeof(CALevelPayload)))
    {
        CALevelPayload level;
        std::memcpy(&level, payload, sizeof level);
        m_image.ApplyCaLevel(level);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_SERVPROCINFO) &&
             size >= static_cast<int32_t>(sizeof(ServProcInfoPayload)))
    {
        ServProcInfoPayload info;
        std::memcpy(&info, payload, sizeof info);
        m_image.ApplyProcInfo(info);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_REBUILDSIG))
    {
        KLOG(BN_DEBUG2, "received SIG REBUILD request from heartbeat");
        m_image.BuildSig(0);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_HEARTBEAT))
        KLOG(BN_DEBUG1, "%s received --> %s :: %s", m_thread, message->Sender(), token);
    else
        KLOG(BN_INFO, "%s received unexpected message --> %s :: %s from CMS", m_thread, message->Sender(),
             token);
    // The branches above do not return early, so that the popped message is given back here
    // whether it was applied or not.
    m_cms->cmsFreeMessage(&message);
}

void CSIGThread::SessionDeactivated()
{
    KLOG(BN_INFO, "Session deactivated");
    m_upstream.Close();
    m_coreSocket.Close();
    KLOG(BN_DEBUG2, "Post Message WM_BN_SESSION_CLOSE");
    PostSessionClose();
}

// Describes the session as a Service element. The id, the name and the DataPipe child appear only
// while a configuration is active; the other attributes are written in either case.
void CSIGThread::GetSessionInfo(std::string& out)
{
    CMarkupSTL xml;
    xml.AddElem("Service");
    xml.AddAttrib("client", m_upstreamAddress.c_str());
    xml.AddAttrib("type", m_DataPipe.strServiceType.c_str());
    xml.AddAttrib("time", m_startTime.c_str());
    xml.AddAttrib("key", m_sessionKey.c_str());
    if (m_bSessionActive)
    {
        xml.AddAttrib("id", m_DataPipe.serviceId);
        xml.AddAttrib("name", m_DataPipe.name.c_str());
        xml.AddChildElem("DataPipe");
        xml.AddChildAttrib("dataType", m_DataPipe.strServiceType.c_str());
        xml.AddChildAttrib("appType", m_DataPipe.mimeType.c_str());
        xml.AddChildAttrib("active", 1);
    }
    out = xml.GetDoc();
}
