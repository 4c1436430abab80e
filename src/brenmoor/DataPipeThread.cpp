/*
 * Runs one client session as a relay between the client's socket and a pipe to Corvane (CV). The
 * thread opens the session, then Relay waits on all sources at once, and EndSession tells the
 * client of a fault and tears everything down. Corvane's GetData requests go to the client and the
 * client's bytes go back through a filter; when conditional-access keys are due, they answer the
 * request instead. Handlers return 1 to go on and 2 to end the session. ReopenUpstream can replace
 * the pipe in mid-session, while on-air counts are carried over from pipe to pipe.
 */
#include "DataPipeThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "BrenmoorLog.h"
#include "CMS.h"
#include "CmsSend.h"
#include "LogRedact.h"
#include "MainWindow.h"
#include "ProductDatabase.h"
#include "SXPMessage.h"

namespace
{
// Text that does not parse gives an empty name, which matches none of the names it is compared
// with.
std::string RootName(const std::string& text)
{
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str()))
        return {};
    return doc.document_element().name();
}
} // namespace

CDataPipeThread::CDataPipeThread(int32_t accountId, std::string address, CMS* cms, CProductDatabase* db,
                                 std::string sessionKey, int clientSocket, std::string cmsAddress,
                                 int32_t ownServiceId)
    : CSessionThread(clientSocket, std::move(sessionKey), db), m_accountId(accountId),
      m_ownServiceId(ownServiceId), m_cms(cms), m_cmsAddress(std::move(cmsAddress))
{
    m_upstreamAddress = std::move(address);
    m_sessionType = "service";
    m_reconfigureEvent = std::make_unique<Event>(false, false);
    m_reconfiguredEvent = std::make_unique<Event>(false, false);
    // Splits the member and not the parameter, which has been moved from by now. The four parts
    // serve SendCms as the sender's address.
    cmsSplitAddress(m_cmsAddress.c_str(), m_domain, m_program, m_thread, m_instance);
}

// The order matters: the thread uses everything released below, so it is joined first, and the
// conditional-access side is closed while the queue is still subscribed.
CDataPipeThread::~CDataPipeThread()
{
    JoinThread();
    EndRetiring();
    if (m_ca)
        m_ca->Close();
    if (m_queue && m_cms)
        m_cms->cmsUnsubscribe(m_queue);
}

void CDataPipeThread::SendCms(const char* token, const char* thread, const char* instance,
                              const void* payload, int32_t size)
{
    CmsSendCopy(m_cms, {m_domain, m_program, m_thread, m_instance}, token, payload, size,
                {{thread, instance}});
}

// Socket code reports failures by throwing an int, so opening and relaying each have their own
// catch and both still reach their clean-up. A session that fails to open is closed here without a
// session row; the row is inserted only after success, and EndSession closes it.
bool CDataPipeThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    const std::string& address = m_clientAddress;
    AddModuleEvent("New connection from " + address, 0);
    bool opened = false;
    try
    {
        opened = OpenSession();
    }
    catch (int code)
    {
        BN_LOG_PER_CONNECTION(BN_ERROR,
                              "Error, Open Session Message Received  %s :: Size read %d :: Excep %d",
                              address.c_str(), 0, code);
    }
    if (!opened)
    {
        m_coreSocket.Close();
        m_upstream.Close();
        PostSessionClose();
        BN_LOG_PER_CONNECTION(BN_ERROR, "New connection from %s failed ", address.c_str());
        m_bRunning = false;
        m_hThreadReadyEvent->Set();
        return true;
    }
    KLOG(BN_INFO, "Service: %s (%s) is started successfully", m_DataPipe.name.c_str(), address.c_str());
    InsertSessionRow(m_accountId);
    PostUpdateSessions();
    // Relay waits without a time limit, so the keep-alive probes are what reveals a client host
    // that vanished without closing.
    m_coreSocket.SetKeepAlive();
    SendCms(CMS_TOKEN_SYNCSERVINFO, CMS_THREAD_HEARTBEAT, "0", nullptr, 0);
    // ReconfigureAudioPipe does nothing while this is false, so a pipe is replaced only in a
    // session that is relaying.
    m_bRunning = true;
    try
    {
        Relay();
    }
    catch (int code)
    {
        KLOG(BN_ERROR, "Data pipe %s relay ended by socket exception %d", m_DataPipe.name.c_str(), code);
    }
    EndSession();
    return true;
}

void CDataPipeThread::Relay()
{
    // Client bytes that came with the OpenSession belong to Corvane.
    if (!m_clientEarly.empty())
    {
        // Swapped out of the member first, so that these bytes are forwarded once.
        std::vector<char> early;
        early.swap(m_clientEarly);
        if (ForwardClientBytes(early.data(), early.size()) == 2)
            return;
    }
    // The list is built anew on each turn, because a handler may have replaced the upstream socket
    // or begun or ended a retiring one. An item's position is its case number in the switch, so
    // the two must be changed together.
    for (;;)
    {
        // Items without a socket or an event are not waited for.
        SWaitItem items[6] = {{m_upstream.m_socket, nullptr},
                              {m_coreSocket.m_socket, nullptr},
                              {-1, m_reconfigureEvent.get()},
                              {-1, m_hStopThreadEvent.get()},
                              {-1, m_queue ? &m_queue->GetEvent() : nullptr},
                              {m_retiringSocket, nullptr}};
        const int which = WaitAnyItem(items, 6, INFINITE);
        switch (which)
        {
        case 0:
            if (ProcessCVEvent() == 2)
                return;
            break;
        case 1:
            if (ProcessClientEvent() == 2)
                return;
            break;
        case 2:
        {
            KLOG(BN_INFO, "Reconfiguring pipe");
            // Read before the work starts, so that ReconfigureDone is given what had been asked by
            // then and not a request made while the pipe was being replaced.
            const uint64_t asked = ReconfigureAsked();
            Reconfigure();
            ReconfigureDone(asked);
            KLOG(BN_INFO, "Reconfiguring is done");
            break;
        }
        case 3:
            // Brenmoor's own stop: the client is told, not left with a closed connection.
            m_brokerStopping = true;
            return;
        case 4:
            ProcessCmsMessage();
            break;
        case 5:
            ProcessRetiringEvent(true);
            break;
        default:
            KLOG(BN_ERROR, "Data pipe %s wait failed", m_DataPipe.name.c_str());
            return;
        }
    }
}

// Picks at most one reason, in the order lost upstream, Brenmoor's stop, audio closed without
// confirmation; with none of them the client gets no notice. Example: an audio client sends
// CloseSession and Corvane then closes without a complete OnAir. ProcessCVEvent leaves
// m_upstreamLost false because the close was requested, so the third reason applies and the
// confirmed count is added to it.
void CDataPipeThread::EndSession()
{
    const std::string& address = m_clientAddress;
    const bool audio = m_DataPipe.serviceType == "audio";
    // Moves the retiring pipe's count into m_onAirBefore, whose known flag is tested below to
    // decide whether earlier pipes have anything to add to Corvane's reason.
    EndRetiring();
    std::string fault;
    if (m_bSessionOpen && m_upstreamLost)
        fault = m_upstreamFault.empty()
                    ? std::string("Connection to CV lost: content it had taken and not yet sent is lost")
                    : "Session ended by CV: " + m_upstreamFault;
    else if (m_bSessionOpen && m_brokerStopping)
        fault = "Session ended: Brenmoor is stopping";
    else if (m_bSessionOpen && audio && m_bCloseRequested && !m_onAirComplete)
        // Only Corvane's word says the program is on air; a closed pipe does not.
        fault = "Connection to CV ended before it confirmed the program on air";
    // Corvane's own reasons carry the count already; its confirmations come from the unit's first
    // PDU on, also while the client feeds.
    if (audio && !fault.empty() && m_upstreamFault.empty())
        fault += OnAirCountText();
    else if (audio && !fault.empty() && m_onAirBefore.known)
        // Corvane's reason counts its last pipe only; the client hears the session's program.
        fault += "; with the pipes before it" + OnAirCountText();
    if (!fault.empty())
    {
        pugi::xml_document doc;
        pugi::xml_node close =
            doc.append_child("Sonavex-Envelope").append_child("Kestrom-Message").append_child("CloseSession");
        pugi::xml_node faultNode = close.append_child("Fault");
        faultNode.append_child("faultcode").text().set("-1");
        faultNode.append_child("faultstring").text().set(fault.c_str());
        const std::string notice = SXPMessage::NodeText(doc.document_element());
        bool written = false;
        // The wait on the stop event would return at once now, so WriteDocument is not used here;
        // a notice that cannot be sent whole in one call counts as not written.
        if (m_brokerStopping)
        {
            // The stop that ends the session also ends the socket's waits: a short notice into a
            // connection that is closing, never waited for.
            const std::string text = notice + '\0';
            written = m_coreSocket.m_socket >= 0 &&
                      ::send(m_coreSocket.m_socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                          static_cast<ssize_t>(text.size());
        }
        else
            written = WriteDocument(m_coreSocket, notice);
        if (!written)
            KLOG(BN_ERROR, "socket write failed for %s", "CloseSession..!!");
    }
    AddModuleEvent("Disconnection: " + m_DataPipe.name + " from " + address, 0);
    KLOG(BN_INFO, "%s(%s) is disconnected", m_DataPipe.name.c_str(), address.c_str());
    CloseSessionRow();
    SendCms(CMS_TOKEN_SYNCSERVINFO, CMS_THREAD_HEARTBEAT, "0", nullptr, 0);
    m_bRunning = false;
    m_coreSocket.Close();
    m_upstream.Close();
    m_bSessionOpen = false;
    PostSessionClose();
    m_hThreadReadyEvent->Set();
}

// Bytes already held in m_pending are put in front of what the socket delivers. Until a valid
// OpenSession has been read, a failure returns without a response; from ProcessOpenSession on, the
// client gets one either way, with the fault in it. The result is that of the processing, not of
// writing the response.
bool CDataPipeThread::OpenSession()
{
    m_clientReader.Prime(m_pending);
    m_pending.clear();
    std::string text;
    const int size = m_clientReader.Read(m_coreSocket.m_socket, m_hStopThreadEvent.get(),
                                         DeadlineAfter(m_peerTimeoutMs), text);
    if (size < 1)
    {
        if (size == BN_READ_TIMEOUT)
            BN_LOG_PER_CONNECTION(BN_ERROR, "Error, no OpenSession from the client within %u ms",
                                  m_peerTimeoutMs);
        else
            BN_LOG_PER_CONNECTION(BN_ERROR, "Error, ReadXML error %d ", size);
        return false;
    }
    // Bytes read beyond the OpenSession document are kept for Relay, which forwards them before it
    // waits for anything.
    m_clientEarly = m_clientReader.TakeRest();
    KLOG(BN_DEBUG3, "ReadXML MSG --> %s ", RedactForLog(text).c_str());
    SXPMessage message(text);
    if (!message.IsValid())
    {
        BN_LOG_PER_CONNECTION(BN_ERROR, "Error, Not a valid SXP Message");
        return false;
    }
    if (!message.IsOpenSession())
    {
        BN_LOG_PER_CONNECTION(BN_ERROR, "Error, not an Open Session Message");
        return false;
    }
    const bool result = ProcessOpenSession(message);
    SendOpenSessionResponse(message);
    return result;
}

// Serves both the first opening and ReopenUpstream, so a replaced pipe passes the same checks and
// picks up the service's settings as the database has them now. The steps go from cheap to costly:
// ownership, settings, CMS queue, keys, and last the connection to Corvane. m_bSessionOpen becomes
// true only when all of them succeeded.
bool CDataPipeThread::ProcessOpenSession(SXPMessage& message)
{
    // Puts the text into the message, from which the client's response is made, records it as an
    // event, and returns false so that a caller can return its result directly.
    auto fail = [&](const std::string& text)
    {
        message.SetFault(-1, text);
        AddModuleEvent(text, 1);
        return false;
    };
    const int serviceNumber = message.GetOpenSession(m_DataPipe.protocol, m_processing);
    if (serviceNumber != m_ownServiceId)
    {
        // A client may feed only its own account's service.
        KLOG(BN_ERROR, "Error, OpenSession for service %d refused: the account's service is %d",
             serviceNumber, m_ownServiceId);
        return fail("Service " + std::to_string(serviceNumber) + " does not belong to this account");
    }
    if (GetServiceInfo(serviceNumber) != 0)
    {
        KLOG(BN_ERROR, "Error, Service configuration cannot be verified");
        return fail("Service configuration cannot be verified");
    }
    // A service the active configuration does not carry has no channel: said as such, rather
    // than as Corvane's refusal of channel 0.
    const bool configured = m_DataPipe.serviceType == "data"
                                ? m_DataPipe.channelId >= 1
                                : m_DataPipe.streams[0].channelId >= 1 && m_DataPipe.streams[0].pduSize > 0;
    // Audio is judged by its core stream alone: channel 12 with a PDU size of 0 is refused, while
    // an absent second stream is no obstacle.
    if ((m_DataPipe.serviceType == "data" || m_DataPipe.serviceType == "audio") && !configured)
    {
        KLOG(BN_ERROR, "Error, session for %s refused: the service is not in the active configuration",
             m_DataPipe.name.c_str());
        return fail("Service " + m_DataPipe.name +
                    " is not in the active configuration: select and synchronise a configuration that carries it");
    }
    // Subscribed once and kept when the pipe is replaced. A failed subscription does not end the
    // opening here, but a service with conditional access then fails below, because its Open needs
    // the queue.
    if (!m_queue && m_cms && !m_cms->cmsSubscribe(m_cmsAddress.c_str(), &m_queue))
    {
        KLOG(BN_ERROR, "Error with the initialization of input Queue");
        m_queue = nullptr;
    }
    if (m_bCaService)
    {
        // Stands when there is no m_ca, or when its Open fails without giving a text of its own.
        std::string fault = "open session failed: BN unable to get CA info";
        SDataPipeCaContext context;
        context.serviceId = m_DataPipe.serviceId;
        context.caLevel = m_caLevel;
        context.serviceProviderId = m_DataPipe.caServiceProviderId.substr(0, 7);
        context.caServiceId = m_DataPipe.caServiceId & 0xFFFF;
        context.broadcastUnitId = m_DataPipe.broadcastUnitId & 0xFFFF;
        context.cms = m_cms;
        context.queue = m_queue;
        context.cmsAddress = m_cmsAddress;
        if (!m_ca || !m_ca->Open(context, m_hStopThreadEvent.get(), fault))
        {
            KLOG(BN_ERROR, "Error, timeout waiting for CA INFO from CA-Manager.....");
            return fail(fault);
        }
    }
    // Cleared so that the reason of an earlier attempt is not reported for this one.
    m_refusal.clear();
    if (!Connect())
    {
        KLOG(BN_ERROR, "Error, Failed to open session: %s from %s", m_DataPipe.name.c_str(),
             m_clientAddress.c_str());
        return fail("Failed to open session with CV: " + m_DataPipe.name + " from " + m_clientAddress +
                    (m_refusal.empty() ? std::string() : ": " + m_refusal));
    }
    // Sent after Corvane has accepted the pipe, so a refused session announces no processing.
    if (m_processing != 0)
    {
        ServProcInfoPayload info{};
        info.serviceId = m_DataPipe.serviceId;
        info.processing = m_processing;
        SendCms(CMS_TOKEN_SERVPROCINFO, CMS_THREAD_SIG, "0", &info, sizeof info);
    }
    m_bSessionOpen = true;
    const std::string text = "New session: " + m_DataPipe.name + " from " + m_clientAddress;
    message.SetFault(0, text);
    AddModuleEvent(text, 0);
    KLOG(BN_DEBUG2, "Opened session: %s from %s", m_DataPipe.name.c_str(), m_clientAddress.c_str());
    return true;
}

// Returns 0 with m_DataPipe filled, or -1 when the query fails, finds no row, or the type is
// neither data nor audio. The first row supplies the common settings; the further rows matter for
// audio, where each row describes one stream.
int CDataPipeThread::GetServiceInfo(int serviceNumber)
{
    std::vector<CServiceInfoRow> rows;
    int returnValue = 0;
    if (!m_db || m_db->GetServiceInfo(serviceNumber, rows, returnValue) < 0)
    {
        KLOG(BN_ERROR, "Error, failed to open Session with serviceID --> %d", serviceNumber);
        return -1;
    }
    if (rows.empty())
    {
        KLOG(BN_ERROR, "Error, failed to move to first serviceID --> %d", serviceNumber);
        return -1;
    }
    const CServiceInfoRow& first = rows[0];
    // Taken after the query, so that GetSessionInfo does not wait for the database while it wants
    // the same lock.
    std::lock_guard<std::mutex> lock(m_infoMutex);
    SDataPipeConfig& p = m_DataPipe;
    p.serviceId = serviceNumber;
    p.name = first.name;
    p.serviceType = first.type;
    p.applicationType = first.applicationType;
    p.genreId = first.genreId;
    p.caServiceProviderId = first.caServiceProviderId;
    p.caServiceId = first.caServiceId;
    p.broadcastUnitId = first.broadcastUnitId;
    // A level of -1 marks a service without conditional access, and Corvane is then told level 0.
    // A level of 0 in the row is a real level and leaves the service with conditional access.
    m_bCaService = first.caLevel != -1;
    m_caLevel = m_bCaService ? first.caLevel : 0;
    KLOG(BN_DEBUG2, "caLevel --> %d :: isCaService --> %d", m_caLevel, m_bCaService ? 1 : 0);
    if (p.serviceType == "data")
    {
        p.destinationService = first.destinationService;
        p.bandwidth = first.bandwidth;
        p.priority = first.priority;
        p.interleave = first.interleave;
        p.parity = first.parity;
        p.channelId = first.channelId;
        p.qosType = first.qosType;
        // Sets bit 0 and keeps the bits the OpenSession asked for: 4 becomes 5. The sum being
        // non-zero makes ProcessOpenSession send the processing message.
        if (p.qosType == "Standard-Packet")
            m_processing |= 1;
        return 0;
    }
    if (p.serviceType == "audio")
    {
        p.programId = first.programId;
        p.codecMode = first.codecMode;
        // Each row fills the stream its index names; the test on the index also keeps the write
        // inside the two-element array.
        for (const CServiceInfoRow& row : rows)
            if (row.streamIndex == 0 || row.streamIndex == 1)
            {
                p.streams[row.streamIndex].channelId = row.channelId;
                p.streams[row.streamIndex].pduSize = row.pduSize;
            }
        return 0;
    }
    return -1;
}

// Builds the request from the settings alone, touching no session state. Values are set through
// pugixml, which escapes them, so a name or protocol with special characters cannot break the
// document.
std::string CDataPipeThread::BuildCreateDataPipe(const SDataPipeConfig& pipe, bool caService, int32_t caLevel)
{
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CreateDataPipe");
    root.append_attribute("type").set_value(pipe.serviceType.c_str());
    root.append_attribute("genreID").set_value(pipe.genreId);
    root.append_child("ca").text().set(caService ? "true" : "false");
    root.append_child("caLevel").text().set(caLevel);
    if (pipe.serviceType == "data")
    {
        pugi::xml_node config = root.append_child("DataConfig");
        config.append_child("ChannelID").text().set(pipe.channelId);
        config.append_child("BW").text().set(pipe.bandwidth);
        config.append_child("Intrlv").text().set(pipe.interleave);
        config.append_child("Parity").text().set(pipe.parity);
        config.append_child("Priority").text().set(pipe.priority);
        config.append_child("qosType").text().set(pipe.qosType.c_str());
        config.append_child("DestinationService").text().set(pipe.destinationService);
    }
    else
    {
        root.append_child("Source").append_attribute("protocol").set_value(pipe.protocol.c_str());
        pugi::xml_node audio = root.append_child("AudioConfig");
        audio.append_attribute("programID").set_value(pipe.programId);
        audio.append_attribute("codecMode").set_value(pipe.codecMode);
        for (int i = 0; i < 2; ++i)
        {
            // The core stream is written in every audio request, the enhanced one only with a
            // positive PDU size: sizes 400 and 0 give a single stream element.
            if (i == 1 && pipe.streams[1].pduSize <= 0)
                break;
            pugi::xml_node stream = audio.append_child("stream");
            stream.append_attribute("type").set_value(i == 0 ? "core" : "enhanced");
            stream.append_attribute("channelID").set_value(pipe.streams[i].channelId);
            stream.append_attribute("pduSize").set_value(pipe.streams[i].pduSize);
        }
    }
    return SXPMessage::NodeText(root);
}

// Waits for one whole NUL-terminated document. The deadline is fixed once for the whole reply, so
// a peer that sends a byte now and then cannot stretch it. Stop, time-out, close and socket error
// all return false.
bool CDataPipeThread::ReadCvReply(std::string& reply)
{
    const uint64_t deadline = DeadlineAfter(m_peerTimeoutMs);
    char buffer[DATAPIPE_BUFFER];
    for (;;)
    {
        // Asked before waiting, because the last read may have completed a document already and
        // the socket might then stay silent.
        if (m_cvFramer.Next(reply))
            return true;
        SWaitItem items[2] = {{-1, m_hStopThreadEvent.get()}, {m_upstream.m_socket, nullptr}};
        const int which = WaitAnyItem(items, 2, RemainingMs(deadline));
        if (which != 1)
        {
            if (which == Event::WAIT_TIMEOUT_RESULT)
                KLOG(BN_ERROR, "Error, no answer from CV within %u ms", m_peerTimeoutMs);
            return false;
        }
        const ssize_t got = recv(m_upstream.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
        {
            // A refusal written without its NUL before the close still counts as the answer.
            if (m_cvFramer.Held() > 0 && m_cvFramer.Append("", 1) && m_cvFramer.Next(reply))
                return true;
            KLOG(BN_ERROR, "Error, cv recv returned --> %d", 0);
            return false;
        }
        if (got < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            KLOG(BN_ERROR, "Error, cv recv returned --> %d", -1);
            return false;
        }
        m_cvFramer.Append(buffer, static_cast<size_t>(got));
    }
}

// Succeeds only when Corvane answers CreateDataPipe with a GetData. That document is kept in
// m_acceptance and not handled here, since on a first opening the client must get its OpenSession
// response before any request. On failure the socket is left in m_upstream for the session's end
// to close.
bool CDataPipeThread::Connect()
{
    // A fresh framer, so that half a document from an earlier connection is not joined to the
    // first bytes of this one. It holds up to 1048576 bytes.
    m_cvFramer = CNulFramer(1 << 20);
    if (!m_upstream.Create())
    {
        KLOG(BN_ERROR, "Error, KVBSocket_Create Failed");
        return false;
    }
    sockaddr_in address{};
    if (!MakeSocketAddress(m_upstreamAddress, m_upstreamPort, address) || !m_upstream.Connect(address, 2000))
    {
        KLOG(BN_ERROR, "Error, KVBSocket_Connect Failed");
        return false;
    }
    if (m_DataPipe.serviceType != "audio" && m_DataPipe.serviceType != "data")
    {
        KLOG(BN_ERROR, "Error, in Connect, ServiceType string not audio or data");
        return false;
    }
    const std::string request = BuildCreateDataPipe(m_DataPipe, m_bCaService, m_caLevel);
    KLOG(BN_DEBUG3, "BN Connected with CV , sending session info %s", request.c_str());
    if (!WriteDocument(m_upstream, request))
    {
        KLOG(BN_ERROR, "socket write failed for %s msg", "CreateDataPipe");
        return false;
    }
    std::string reply;
    if (!ReadCvReply(reply))
        return false;
    if (RootName(reply) == "GetData")
        m_acceptance = reply;
    else
    {
        KLOG(BN_ERROR, "Error, open session failed with CV--> %s", RedactForLog(reply).c_str());
        // Corvane may say why it cannot take the pipe: the client is told.
        pugi::xml_document doc;
        if (doc.load_string(reply.c_str()) && std::string(doc.document_element().name()) == "Fail")
            m_refusal = RedactForLog(doc.document_element().attribute("reason").value());
        return false;
    }
    return true;
}

// Makes Brenmoor's own request in the form of Corvane's. With withLastResult it also reports error
// code 0 for the previous answer; a first opening uses that form, a reopened pipe the shorter one.
std::string CDataPipeThread::MakeGetData(int32_t expectBW, bool withLastResult)
{
    std::string text = "<GetData expectBW=\"" + std::to_string(expectBW) + "\"";
    if (!withLastResult)
        return text + "/>";
    return text + "><lastResult errorCode=\"0\">NO ERROR</lastResult></GetData>";
}

// Pastes its argument unescaped, so the caller must pass well-formed XML. It also wraps the
// Refused and OnAir notices, not just GetData.
std::string CDataPipeThread::WrapGetData(const std::string& getData)
{
    return "<Sonavex-Envelope><Kestrom-Message><content:Command xmlns:content=\"urn:content\">" + getData +
           "</content:Command></Kestrom-Message></Sonavex-Envelope>";
}

// The order is the client's view of an opening: response, refusals that came with the acceptance,
// then the first request. That request goes through ProcessCVMessage, so keys gathered during the
// opening are sent to Corvane first, in place of asking the client.
bool CDataPipeThread::SendOpenSessionResponse(SXPMessage& message)
{
    const std::string text = message.MakeResponse("<OpenSessionResponse result=\"ok\"/>");
    if (!WriteDocument(m_coreSocket, text))
    {
        KLOG(BN_ERROR, "socket write failed for %s", "OpenSessionResponse..!!");
        return false;
    }
    if (message.GetFaultCode() == 0 &&
        (m_DataPipe.serviceType == "audio" || m_DataPipe.serviceType == "data"))
    {
        // Told separately, because the request made below is built anew and does not carry the
        // Refused elements of the accepting document.
        TellAcceptanceRefusals();
        // Stands for the GetData that Connect took as Corvane's acceptance.
        const int32_t expect = m_DataPipe.serviceType == "data" ? m_DataPipe.bandwidth : AUDIO_EXPECT_BW;
        ProcessCVMessage(MakeGetData(expect, true));
    }
    return true;
}

// One read may bring part of a document or several, so the bytes go through m_cvFramer and each
// complete document is handled in turn. A read that would block is a wake-up without data and
// returns 1.
int CDataPipeThread::ProcessCVEvent()
{
    char buffer[DATAPIPE_BUFFER];
    const ssize_t got = recv(m_upstream.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (got <= 0)
    {
        // After the client's CloseSession a closed pipe is the expected end; before it, the pipe
        // counts as lost and EndSession tells the client.
        if (!m_bCloseRequested)
        {
            KLOG(BN_ERROR, "ProcessCVEvent recvError  %d ", got == 0 ? 0 : errno);
            m_upstreamLost = true;
        }
        return 2;
    }
    if (!m_cvFramer.Append(buffer, static_cast<size_t>(got)))
    {
        KLOG(BN_ERROR, "Error, message from CV larger than its limit");
        return 2;
    }
    std::string document;
    // A Reconnect handled in this loop moves m_cvFramer to the retiring pipe and puts a new one in
    // its place. The loop then goes on with what the new pipe has already sent, while
    // ReconfigureAudioPipe has the old framer's remaining documents handled by
    // ProcessRetiringEvent.
    while (m_cvFramer.Next(document))
        if (ProcessCVMessage(document) == 2)
            return 2;
    return 1;
}

// Stores what EndSession needs for its notice. Without a reason attribute the text stays empty,
// and counts in the element, if both are there, replace the current pipe's.
void CDataPipeThread::NoteUpstreamFault(const pugi::xml_node& fail)
{
    // Corvane ends the pipe and says why: the client is told that rather than a lost link.
    m_upstreamFault = RedactForLog(fail.attribute("reason").value());
    TakeOnAirCount(fail, m_onAir);
    KLOG(BN_ERROR, "Corvane ended the pipe of %s(%s): %s", m_DataPipe.name.c_str(), m_clientAddress.c_str(),
         m_upstreamFault.c_str());
    // A reason is passed on also after the client's CloseSession: an audio client waits after it
    // to hear whether its program went on air.
    m_upstreamLost = !m_bCloseRequested || !m_upstreamFault.empty();
}

namespace
{
// A count from Corvane: digits only, else nothing.
bool CountAttribute(const pugi::xml_node& node, const char* name, uint64_t& value)
{
    const char* text = node.attribute(name).value();
    // A missing attribute reads as an empty text and is refused, as are signs and blanks. Eighteen
    // digits stay below 10 to the power of 18, which fits in 64 bits, so the conversion cannot
    // overflow.
    if (*text == '\0' || std::strlen(text) > 18 || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    value = std::strtoull(text, nullptr, 10);
    return true;
}
} // namespace

// Takes both counts or neither, so PDUs and frames stay from the same notice. They replace the old
// values and are not added to them, since Corvane counts a pipe from its start.
bool CDataPipeThread::TakeOnAirCount(const pugi::xml_node& node, SOnAirCount& count)
{
    uint64_t pdus = 0, frames = 0;
    if (!CountAttribute(node, "pdus", pdus) || !CountAttribute(node, "frames", frames))
        return false;
    count.pdus = pdus;
    count.frames = frames;
    count.known = true;
    return true;
}

// The session's count lives in three parts that must not overlap: pipes already ended, the
// retiring pipe and the current one. With 100, 40 and 10 PDUs the session has 150. Whoever moves a
// count from one part to another must clear the source, or it is counted twice.
CDataPipeThread::SOnAirCount CDataPipeThread::SessionOnAir() const
{
    SOnAirCount total;
    for (const SOnAirCount* c : {&m_onAirBefore, &m_retiring, &m_onAir})
    {
        total.known = total.known || c->known;
        total.pdus += c->pdus;
        total.frames += c->frames;
    }
    return total;
}

std::string CDataPipeThread::OnAirCountText() const
{
    const SOnAirCount c = SessionOnAir();
    if (!c.known)
        return "; Corvane confirmed nothing on air";
    char text[160];
    std::snprintf(text, sizeof text, "; confirmed on air: %llu PDUs, %llu whole frames (%.1f s of audio)",
                  static_cast<unsigned long long>(c.pdus), static_cast<unsigned long long>(c.frames),
                  static_cast<double>(c.frames) * 2048.0 / 44100.0);
    return text;
}

// A notice without both counts is ignored altogether, even if it says complete. m_onAirComplete
// then stays set until ReopenUpstream clears it, as a new pipe has to confirm its own end.
void CDataPipeThread::NoteOnAir(const pugi::xml_node& onAir)
{
    // Corvane's word that the unit took the program's PDUs so far, and at the end the last one.
    if (!TakeOnAirCount(onAir, m_onAir))
    {
        KLOG_REPEAT(BN_ERROR, "Error, OnAir notice from CV without its counts");
        return;
    }
    const bool complete = std::string(onAir.attribute("complete").value()) == "true";
    if (complete)
        m_onAirComplete = true;
    TellOnAir(complete);
}

// Sends the session's total, not the current pipe's count, so the client's figure does not fall
// back when a pipe is replaced. A failed write is only logged; the relay notices a broken client
// by itself.
void CDataPipeThread::TellOnAir(bool complete)
{
    // The client hears it in the envelope its requests come in; one that knows nothing of it
    // passes it by, as it does any command that is not a GetData.
    const SOnAirCount c = SessionOnAir();
    pugi::xml_document doc;
    pugi::xml_node node = doc.append_child("OnAir");
    node.append_attribute("pdus").set_value(static_cast<unsigned long long>(c.pdus));
    node.append_attribute("frames").set_value(static_cast<unsigned long long>(c.frames));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(c.frames) * 2048.0 / 44100.0);
    node.append_attribute("seconds").set_value(seconds);
    node.append_attribute("complete").set_value(complete ? "true" : "false");
    KLOG(complete ? BN_INFO : BN_DEBUG2, "%s(%s) on air%s%s", m_DataPipe.name.c_str(), m_clientAddress.c_str(),
         complete ? " to its end" : "", OnAirCountText().c_str());
    if (!WriteDocument(m_coreSocket, WrapGetData(SXPMessage::NodeText(node))))
        KLOG(BN_ERROR, "Error, Failed to write the on-air notice to client");
}

// With read true it reads the old socket once, as Relay does when the socket is ready. With read
// false it only works through documents already held in the framer, which no socket event would
// announce.
void CDataPipeThread::ProcessRetiringEvent(bool read)
{
    // The replaced pipe's confirmations of its last PDUs; Corvane closes it once they are on air.
    if (m_retiringSocket < 0)
        return;
    bool ended = false;
    if (read)
    {
        char buffer[DATAPIPE_BUFFER];
        const ssize_t got = recv(m_retiringSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        ended = got <= 0 || !m_retiringFramer.Append(buffer, static_cast<size_t>(got));
    }
    std::string document;
    bool changed = false;
    while (m_retiringFramer.Next(document))
    {
        pugi::xml_document doc;
        if (!doc.load_string(document.c_str()))
            continue;
        const std::string root = doc.document_element().name();
        // Its Fail notice, if any, carries its count too; the session goes on with the new pipe.
        if ((root == "OnAir" || root == "Fail") && TakeOnAirCount(doc.document_element(), m_retiring))
            changed = true;
    }
    // Comes after the documents have been taken, because EndRetiring replaces the framer and
    // clears m_retiring; a last confirmation read together with the close would be lost otherwise.
    if (ended)
        EndRetiring();
    if (changed && m_bSessionOpen)
        TellOnAir(false);
}

// Closes the old socket and folds its count into m_onAirBefore, which leaves the session's total
// unchanged: 100 before and 40 retiring become 140 and 0. Without a retiring socket it does
// nothing, so callers need not check.
void CDataPipeThread::EndRetiring()
{
    if (m_retiringSocket < 0)
        return;
    ::close(m_retiringSocket);
    m_retiringSocket = -1;
    m_retiringFramer = CNulFramer(1 << 16);
    m_onAirBefore.known = m_onAirBefore.known || m_retiring.known;
    m_onAirBefore.pdus += m_retiring.pdus;
    m_onAirBefore.frames += m_retiring.frames;
    m_retiring = SOnAirCount{};
}

void CDataPipeThread::ReadUpstreamFault()
{
    // A write found Corvane's end closed: the notice it sent before closing is still readable.
    char buffer[DATAPIPE_BUFFER];
    for (;;)
    {
        const ssize_t got = recv(m_upstream.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        // Reads without waiting until nothing is left. The bytes join what m_cvFramer already
        // held, so a Fail notice that was half read before is completed here.
        if (got <= 0 || !m_cvFramer.Append(buffer, static_cast<size_t>(got)))
            break;
    }
    std::string document;
    while (m_cvFramer.Next(document))
    {
        pugi::xml_document doc;
        if (doc.load_string(document.c_str()) && std::string(doc.document_element().name()) == "Fail")
            NoteUpstreamFault(doc.document_element());
    }
}

namespace
{
// One to ten digits are accepted: 4294967295 passes, while -1 or a missing attribute, which reads
// as an empty text, does not.
bool DigitsAttribute(const pugi::xml_node& node, const char* name)
{
    const char* text = node.attribute(name).value();
    const size_t length = std::strlen(text);
    return length > 0 && length <= 10 && std::strspn(text, "0123456789") == length;
}
} // namespace

// Copies the four numbers and the redacted text into a new element, so that nothing else Corvane
// put into its own reaches the client. If one number is absent or malformed the result is empty,
// and TellRefusals logs that instead of sending half a notice.
std::string CDataPipeThread::MakeRefusalNotice(const pugi::xml_node& refused)
{
    static const char* const kNumbers[] = {"seqNum", "size", "bandwidth", "errorCode"};
    pugi::xml_document doc;
    pugi::xml_node notice = doc.append_child("Refused");
    for (const char* name : kNumbers)
    {
        if (!DigitsAttribute(refused, name))
            return {};
        notice.append_attribute(name).set_value(refused.attribute(name).value());
    }
    notice.text().set(RedactForLog(refused.text().get()).c_str());
    return WrapGetData(SXPMessage::NodeText(notice));
}

void CDataPipeThread::TellRefusals(pugi::xml_node getData)
{
    // Corvane names each packet of a packet service that it could not put on air in its next
    // request; the client hears of each in the envelope its requests come in, before the request
    // (one that knows nothing of it passes it by, as it does the on-air notice). The request goes
    // on as Corvane's GetData.
    for (pugi::xml_node refused = getData.child("Refused"); refused;)
    {
        // Fetched before the element is removed, since removal destroys it and its link to the
        // next one.
        const pugi::xml_node next = refused.next_sibling("Refused");
        const std::string notice = MakeRefusalNotice(refused);
        if (notice.empty())
            KLOG_REPEAT(BN_ERROR, "Error, refusal from CV without its numbers");
        else if (!WriteDocument(m_coreSocket, notice))
            KLOG(BN_ERROR, "Error, Failed to write a refusal to client");
        // The node is a handle onto the caller's document, so the GetData that the caller passes
        // on afterwards no longer carries this element.
        getData.remove_child(refused);
        refused = next;
    }
}

void CDataPipeThread::TellAcceptanceRefusals()
{
    // Emptied as it is read, so that the refusals of one acceptance are told once.
    const std::string text = std::exchange(m_acceptance, {});
    pugi::xml_document doc;
    if (!text.empty() && doc.load_string(text.c_str()))
        TellRefusals(doc.document_element());
}

// Reads the half-closed old pipe until Corvane ends it, the stop comes, or at most 2000 ms have
// passed, less if the peer time-out is shorter. Of the GetData documents found, only the refusals
// are passed on; the requests themselves belong to a pipe that is gone. The socket stays open for
// the caller to close.
void CDataPipeThread::DrainReplacedPipe(int socket, CNulFramer& framer)
{
    // Corvane ends the old pipe before it accepts the new one, so its end is here or close; bounded
    // all the same, for a Corvane that refused the new pipe.
    const uint64_t deadline = DeadlineAfter(std::min<uint32_t>(m_peerTimeoutMs, 2000));
    char buffer[DATAPIPE_BUFFER];
    for (bool ended = false; !ended;)
    {
        SWaitItem items[2] = {{-1, m_hStopThreadEvent.get()}, {socket, nullptr}};
        if (WaitAnyItem(items, 2, RemainingMs(deadline)) != 1)
            break;
        const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        ended = got <= 0 || !framer.Append(buffer, static_cast<size_t>(got));
    }
    std::string document;
    while (framer.Next(document))
    {
        pugi::xml_document doc;
        if (doc.load_string(document.c_str()) && std::string(doc.document_element().name()) == "GetData")
            TellRefusals(doc.document_element());
    }
}

// Handles one document from Corvane, or the GetData that SendOpenSessionResponse makes in its
// place. Just a Fail or a failed cainfo write ends the session; text that does not parse has an
// empty root name and is passed over like an unknown element.
int CDataPipeThread::ProcessCVMessage(const std::string& text)
{
    // Takes a queued CMS message first, so that keys which have just arrived can answer this very
    // request.
    if (m_queue)
        ProcessCmsMessage();
    KLOG(BN_DEBUG3, "got DataReq from CV");
    pugi::xml_document doc;
    const bool parsed = static_cast<bool>(doc.load_string(text.c_str()));
    const std::string root = parsed ? doc.document_element().name() : "";
    if (root == "Fail")
    {
        NoteUpstreamFault(doc.document_element());
        return 2;
    }
    if (root == "OnAir")
    {
        NoteOnAir(doc.document_element());
        return 1;
    }
    if (root == "Reconnect")
    {
        KLOG(BN_DEBUG2, "Reconnecting the the Audio Pipe, going to Reconfigure");
        ReconfigureAudioPipe();
        return 1;
    }
    if (root != "GetData")
    {
        KLOG_REPEAT(BN_INFO, "Error, un-recognized message received from CV. continuing..");
        return 1;
    }
    TellRefusals(doc.document_element());
    std::string cainfo;
    // The cainfo document is the answer to this request, so the client is not asked and
    // m_clientAsked stays as it is.
    if (m_ca && m_ca->TakeKeysDue(cainfo))
    {
        KLOG(BN_DEBUG3, "fwing DataRsp to cv %d", static_cast<int>(cainfo.size()) + 1);
        if (!WriteDocument(m_upstream, cainfo))
        {
            KLOG(BN_ERROR, "ERROR, CV socket write failed error: %d", m_upstream.LastError());
            return 2;
        }
        return 1;
    }
    const std::string request = WrapGetData(SXPMessage::NodeText(doc.document_element()));
    // m_clientAsked counts requests the client has received and not yet answered; one that could
    // not be written is not counted. ReopenUpstream relies on this number.
    if (!WriteDocument(m_coreSocket, request))
        KLOG(BN_ERROR, "Error, Failed to write the data request to client");
    else
        ++m_clientAsked;
    return 1;
}

// The end of the client's connection ends the session, whether or not it sent CloseSession. A
// reset or aborted connection ends it too, but is not logged as an error.
int CDataPipeThread::ProcessClientEvent()
{
    char buffer[DATAPIPE_BUFFER];
    const ssize_t got = recv(m_coreSocket.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (got <= 0)
    {
        // 0 bytes: the client closed; that ends the session rather than being read again.
        const int error = got == 0 ? 0 : errno;
        if (!m_bCloseRequested && error != 0 && error != ECONNABORTED && error != ECONNRESET)
            KLOG(BN_ERROR, "ProcessClientEvent recvError  %d ", error);
        return 2;
    }
    return ForwardClientBytes(buffer, static_cast<size_t>(got));
}

// The filter decides what Corvane may see: it copies the bytes to pass into out, and reports the
// answers completed, the cainfo messages held back and whether CloseSession went by. Both the
// relay and FinishAnswerUnderWay send client bytes this way, so the filter keeps its place in the
// stream.
int CDataPipeThread::ForwardClientBytes(const char* data, size_t size)
{
    std::vector<char> out;
    out.reserve(size);
    const CClientStreamFilter::SResult r = m_clientFilter.Feed(data, size, out);
    // The minimum keeps the unsigned counter from wrapping: with 1 request open and 2 answers
    // counted it goes to 0.
    m_clientAsked -= std::min<uint64_t>(m_clientAsked, static_cast<uint64_t>(r.answers));
    if (r.dropped > 0)
        KLOG_REPEAT(BN_ERROR, "Error, %d cainfo message(s) from the client of %s not passed to CV", r.dropped,
                    m_DataPipe.name.c_str());
    if (!out.empty())
    {
        KLOG(BN_DEBUG3, "fwing DataRsp to cv %d", static_cast<int>(out.size()));
        if (!m_upstream.BlockingWrite(out.data(), static_cast<int>(out.size())))
        {
            KLOG(BN_ERROR, "ERROR, CV socket write size:%d failed error: %d", static_cast<int>(out.size()),
                 m_upstream.LastError());
            // Set before the pipe's last words are read, because a Fail found there decides the
            // flag anew and adds Corvane's reason.
            m_upstreamLost = !m_bCloseRequested;
            ReadUpstreamFault();
            return 2;
        }
    }
    // Noted after the write, so that if the very bytes carrying CloseSession cannot be delivered,
    // the pipe still counts as lost.
    if (r.closeSession)
        m_bCloseRequested = true;
    return 1;
}

// Takes at most one message from the queue and frees it here, whoever handled it. The result is
// false for an empty queue and otherwise tells whether the token was the expected one; without an
// expected token, any message will do.
bool CDataPipeThread::ProcessCmsMessage(const char* expectedToken)
{
    CmsMessage* message = nullptr;
    if (!m_cms || !m_queue || !m_cms->cmsQueuePop(m_queue, &message))
        return false;
    char domain[16], program[16], thread[16], instance[6], token[CMS_TOKEN_SIZE];
    cmsGetMessageInfo(message, domain, program, thread, instance, token);
    KLOG(BN_TRACE, "%s received --> %s :: %s", m_thread, message->Sender(), token);
    // The conditional-access side is asked first and the empty branch means it took the message.
    // Key and level messages reach the next branch when there is no m_ca or it is not registered.
    if (m_ca && m_ca->OnCmsMessage(token, message))
    {
    }
    else if (CmsTokenIs(token, CMS_TOKEN_CAKEYINFO) || CmsTokenIs(token, CMS_TOKEN_CALEVEL))
        KLOG(BN_INFO, "received %s message with CAService inactive !!!!!", token);
    else if (CmsTokenIs(token, CMS_TOKEN_HEARTBEAT))
        KLOG(BN_TRACE, "HeartBeat");
    else
        KLOG(BN_INFO, "%s received unexpected message --> %s :: %s", m_thread, message->Sender(), token);
    const bool handled = !expectedToken || CmsTokenIs(token, expectedToken);
    m_cms->cmsFreeMessage(&message);
    return handled;
}

// Swaps the pipe under a running session and opens the new one through ProcessOpenSession with a
// message made here. With keepOld, used for audio, the old socket lives on as the retiring pipe so
// that late confirmations still count. Without it, used for data, an answer under way is finished,
// the old pipe is half closed, and its last refusals are read after the new opening. The client's
// connection stays up throughout.
bool CDataPipeThread::ReopenUpstream(int32_t expectBW, const char* kind, bool keepOld)
{
    // The new pipe counts from nothing: what the old one had confirmed stays in the session's count.
    EndRetiring();
    int replaced = -1;
    CNulFramer replacedFramer{1 << 20};
    if (keepOld && m_upstream.m_socket >= 0)
    {
        // Corvane asked for the new pipe while the old one's last PDUs wait for the unit: their
        // confirmations still come on it, with what was read of it and not yet taken.
        m_retiringSocket = m_upstream.m_socket;
        // The descriptor now belongs to m_retiringSocket alone; left here as well, the next Create
        // or Close of m_upstream could affect it.
        m_upstream.m_socket = -1;
        m_retiringFramer = std::move(m_cvFramer);
        m_cvFramer = CNulFramer(1 << 20);
        m_retiring = m_onAir;
    }
    else
    {
        FinishAnswerUnderWay();
        // Half closed: the old pipe ends as at a close, and what it still says of the packets
        // it had (its refusals) is read once the new pipe is open.
        replaced = m_upstream.m_socket;
        // Detached before Close so that the descriptor survives it. Shutting down only the sending
        // side tells Corvane that no more is coming, while its remaining words can still be read.
        m_upstream.m_socket = -1;
        m_upstream.Close();
        if (replaced >= 0)
            ::shutdown(replaced, SHUT_WR);
        replacedFramer = std::move(m_cvFramer);
        m_cvFramer = CNulFramer(1 << 20);
        m_onAirBefore.known = m_onAirBefore.known || m_onAir.known;
        m_onAirBefore.pdus += m_onAir.pdus;
        m_onAirBefore.frames += m_onAir.frames;
    }
    // The count was moved to m_retiring or m_onAirBefore above, so clearing it here leaves the
    // session's total as it was.
    m_onAir = SOnAirCount{};
    m_onAirComplete = false;
    m_bSessionOpen = false;
    // The new pipe starts at a message boundary: the rest of an answer begun on the old one
    // cannot be read on its own.
    const uint64_t cut = m_clientFilter.BreakOff();
    if (cut > 0)
        KLOG(BN_ERROR, "Error, %s: the rest of a client answer (%llu bytes) for the closed pipe is dropped",
             m_DataPipe.name.c_str(), static_cast<unsigned long long>(cut));
    const std::string open =
        "<Sonavex-Envelope><Kestrom-Message><OpenSession serviceID=\"" +
        std::to_string(m_DataPipe.serviceId) + "\">" +
        (m_DataPipe.protocol.empty() ? std::string("<Source/>")
                                     : "<Source protocol=\"" + m_DataPipe.protocol + "\"/>") +
        "</OpenSession></Kestrom-Message></Sonavex-Envelope>";
    // The protocol text came from the client: rebuilt through the parser, not pasted.
    pugi::xml_document doc;
    doc.load_string(open.c_str());
    if (pugi::xml_node source =
            doc.first_element_by_path("Sonavex-Envelope/Kestrom-Message/OpenSession/Source"))
        source.attribute("protocol").set_value(m_DataPipe.protocol.c_str());
    SXPMessage message(SXPMessage::NodeText(doc.document_element()));
    message.SetMessageName("OpenSession");
    bool ok = false;
    bool opened = false;
    try
    {
        opened = ProcessOpenSession(message);
    }
    catch (...)
    {
        // A socket failure ends the session at the relay; the old pipe's end goes with it.
        if (replaced >= 0)
            ::close(replaced);
        throw;
    }
    // Done whether or not the new pipe opened: the refusals concern packets the client sent
    // earlier, and it should hear of them in either case.
    if (replaced >= 0)
    {
        DrainReplacedPipe(replaced, replacedFramer);
        ::close(replaced);
    }
    if (opened)
    {
        ok = true;
        TellAcceptanceRefusals();
        if (m_clientAsked > 0)
        {
            // The client still owes the old pipe's request: its answer, when it comes, answers the
            // new pipe's first one. A second request now would bring a second answer Corvane
            // never asked for.
            KLOG(BN_DEBUG2, "%s: the answer the client still owes goes to the new pipe",
                 m_DataPipe.name.c_str());
            // Of all the requests open on the old pipe one is kept, to stand for the new pipe's
            // first request: 3 becomes 1.
            m_clientAsked = 1;
        }
        else
        {
            // Written straight to the client and not through ProcessCVMessage, so keys gathered
            // during the reopening wait for Corvane's next request.
            const std::string request = WrapGetData(MakeGetData(expectBW, false));
            if (!WriteDocument(m_coreSocket, request))
                KLOG(BN_ERROR, "Error, xml --> %s", request.c_str());
            else
                m_clientAsked = 1;
        }
    }
    else
        KLOG(BN_ERROR, "Error, Disconnecting from CV, SP closing thread");
    UpdateSessionSeqNo();
    KLOG(BN_INFO, "Finished reconfiguring %s pipe", kind);
    return ok;
}

// Keeps forwarding client bytes until the attachment that has been started is complete. The time
// is the smaller of the peer time-out and 5000 ms: 30000 gives 5000, 3000 stays 3000. When it
// returns false a rest may remain, which ReopenUpstream then has the filter break off.
bool CDataPipeThread::FinishAnswerUnderWay()
{
    // Corvane's old pipe reads what reached it before the close: an answer whose rest follows
    // would be cut there, and what went of it lost.
    const uint64_t deadline = DeadlineAfter(std::min<uint32_t>(m_peerTimeoutMs, 5000));
    char buffer[DATAPIPE_BUFFER];
    while (m_upstream.m_socket >= 0 && m_clientFilter.AttachmentLeft() > 0)
    {
        SWaitItem items[2] = {{-1, m_hStopThreadEvent.get()}, {m_coreSocket.m_socket, nullptr}};
        if (WaitAnyItem(items, 2, RemainingMs(deadline)) != 1)
            return false;
        // Only the rest of this answer: what follows belongs to the new pipe.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(m_clientFilter.AttachmentLeft(), sizeof buffer));
        const ssize_t got = recv(m_coreSocket.m_socket, buffer, want, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got <= 0 || ForwardClientBytes(buffer, static_cast<size_t>(got)) != 1)
            return false;
    }
    return true;
}

// Answers Corvane's Reconnect. A request that comes while the session is not relaying, or while a
// replacement is already under way, is ignored. m_bRunning is false during the swap and is set
// again afterwards.
void CDataPipeThread::ReconfigureAudioPipe()
{
    if (!m_bRunning || m_bReconfiguring)
        return;
    m_bReconfiguring = true;
    KLOG(BN_INFO, "Starting the reconfiguring of audio pipe");
    m_bRunning = false;
    ReopenUpstream(AUDIO_EXPECT_BW, "audio", true);
    // Notices the old pipe sent with its Reconnect.
    ProcessRetiringEvent(false);
    m_bRunning = true;
    m_bReconfiguring = false;
}

// Data pipes only; an audio pipe is replaced on Corvane's Reconnect instead. The result says
// whether the pipe was of the right type, not whether the reopening succeeded.
bool CDataPipeThread::Reconfigure()
{
    if (m_DataPipe.serviceType != "data")
        return false;
    KLOG(BN_INFO, "str Service Type --> %s", m_DataPipe.serviceType.c_str());
    KLOG(BN_INFO, "Started reconfiguring data pipe ");
    KLOG(BN_INFO, "strProtocol for data --> %s  serviceID --> %d", m_DataPipe.protocol.c_str(),
         m_DataPipe.serviceId);
    ReopenUpstream(m_DataPipe.bandwidth, "data", false);
    return true;
}

// Describes the session as one Service element. While no pipe is open, which includes the time of
// a replacement, it carries just the client, type, time and key.
void CDataPipeThread::GetSessionInfo(std::string& out)
{
    pugi::xml_document doc;
    pugi::xml_node service = doc.append_child("Service");
    service.append_attribute("client").set_value(m_clientAddress.c_str());
    service.append_attribute("type").set_value(m_sessionType.c_str());
    service.append_attribute("time").set_value(m_startTime.c_str());
    service.append_attribute("key").set_value(m_sessionKey.c_str());
    // The same lock under which GetServiceInfo rewrites m_DataPipe, so a caller on another thread
    // does not read a name or type that is half changed.
    std::lock_guard<std::mutex> lock(m_infoMutex);
    if (m_bSessionOpen)
    {
        service.append_attribute("id").set_value(m_DataPipe.serviceId);
        service.append_attribute("name").set_value(m_DataPipe.name.c_str());
        pugi::xml_node pipe = service.append_child("DataPipe");
        pipe.append_attribute("dataType").set_value(m_DataPipe.serviceType.c_str());
        pipe.append_attribute("appType").set_value(m_DataPipe.applicationType.c_str());
        pipe.append_attribute("active").set_value(1);
    }
    out = SXPMessage::NodeText(service);
}
