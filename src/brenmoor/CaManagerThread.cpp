/*
 * Runs the key schedule on a thread of its own and connects it to the outside. ClassThreadProc
 * waits for one of five sources (frame numbers, CMS messages, stop, a handed-over connection, the
 * generator), handles it and then lets RunPasses do what has become due. A pass can call
 * SendGetECM, which waits on the same sources until keys come, and CMS messages taken meanwhile
 * are parked in m_deferred for ProcessDeferred. The schedule's results come back through the Send
 * methods as CMS messages. AttachEcmgSession passes a connection in through m_attach, which
 * m_attachMutex guards.
 */
#include "CaManagerThread.h"

#include "BrenmoorLog.h"
#include "CMS.h"
#include "CmsSend.h"
#include "LogRedact.h"
#include "MarkupSTL.h"
#include "ProductDatabase.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// WaitReady adds at most this many descriptors and does not test the bound, so a new source there
// needs a larger value here.
constexpr int kMaxSources = 5;
} // namespace

CCaManagerThread::CCaManagerThread(CProductDatabase* db, const std::string& sessionKey, CMS* cms,
                                   const std::string& cmsAddress, const std::string& configFile)
    : CSessionThread(-1, sessionKey, db), m_schedule(*this), m_cms(cms), m_cmsAddress(cmsAddress)
{
    m_sessionType = "ecmg";
    if (db)
        m_schedule.SetOwnerLookup(
            [db](const std::string& provider, int32_t service, int32_t unit, std::string& name)
            {
                int id = 0;
                // Turns the database's answer into the three results the schedule expects: a
                // failed query is -1, id 0 means no service has the identifiers, any other id
                // gives 1 with the name. The lambda keeps the plain db pointer, so the database
                // must outlive this object.
                if (db->FindServiceByCaIdentifiers(provider, service, unit, id, name) < 0)
                    return -1;
                return id != 0 ? 1 : 0;
            });
    ReadFramePort(configFile);
    cmsSplitAddress(m_cmsAddress.c_str(), m_domain, m_program, m_thread, m_instance);
    if (!m_cms || !m_cms->cmsSubscribe(m_cmsAddress.c_str(), &m_queue))
    {
        // Without a queue the object still works for the other sources, as WaitReady leaves out a
        // null queue.
        KLOG(BN_ERROR, "Error with the initialization of input Queue");
        m_queue = nullptr;
    }
    if (m_frameSocket.Bind("127.0.0.1", m_framePort) < 0)
        KLOG(BN_ERROR, "Error, cannot bind the frame-number port 127.0.0.1:%u: %s", m_framePort,
             std::strerror(m_frameSocket.LastError()));
    else if (m_framePort == 0)
        m_framePort = m_frameSocket.GetLocalPort();
}

CCaManagerThread::~CCaManagerThread()
{
    // Must come first: the thread uses the socket, the queue and the parked messages released
    // below.
    JoinThread();
    m_frameSocket.Close();
    for (CmsMessage* m : m_deferred)
        m_cms->cmsFreeMessage(&m);
    m_deferred.clear();
    if (m_queue)
        m_cms->cmsUnsubscribe(m_queue);
    std::lock_guard<std::mutex> lock(m_attachMutex);
    // A connection handed over but not taken by the thread still belongs to m_attach and is closed
    // here.
    if (m_attach.valid && m_attach.socket >= 0)
        ::close(m_attach.socket);
}

bool CCaManagerThread::ReadFramePortOf(const std::string& configFile, uint16_t& port)
{
    CMarkupSTL xml;
    std::string text;
    if (xml.Load(configFile) && xml.FindElem("KVB"))
    {
        xml.IntoElem();
        if (xml.FindElem("BN"))
            text = xml.GetAttrib("camPort");
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text has to be a number from 1 to 65535: "1011x" leaves end on the x and is
    // refused, as is 65536. When the file or the entry is missing, text is empty and takes the
    // same way out. The port is set in both cases; the result only tells whether it came from the
    // file.
    if (text.empty() || *end != 0 || value <= 0 || value > 65535)
    {
        port = DEFAULT_FRAME_PORT;
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

void CCaManagerThread::ReadFramePort(const std::string& configFile)
{
    if (!ReadFramePortOf(configFile, m_framePort))
        KLOG(BN_ERROR, "<BN port=\"1010\" camPort=\"1011\"> entry is missing");
}

bool CCaManagerThread::AttachEcmgSession(int32_t accountId, int socket, const std::string& sessionKey,
                                         std::vector<char> pending)
{
    // On false the socket has not been stored and stays with the caller; on true it belongs to
    // this object.
    if (!IsThreadRunning())
        return false;
    std::lock_guard<std::mutex> lock(m_attachMutex);
    // A connection handed over before and not yet taken is replaced by the newer one.
    if (m_attach.valid && m_attach.socket >= 0)
        ::close(m_attach.socket);
    m_attach.valid = true;
    m_attach.accountId = accountId;
    m_attach.socket = socket;
    m_attach.key = sessionKey;
    m_attach.pending = std::move(pending);
    // Raised after m_attach is filled, so the thread that wakes up finds a complete hand-over.
    m_attachEvent.Set();
    return true;
}

void CCaManagerThread::TakeAttach()
{
    SAttach a;
    {
        std::lock_guard<std::mutex> lock(m_attachMutex);
        a = std::move(m_attach);
        // Moving does not reset plain members such as valid and socket. Without this line the
        // descriptor now in use would be closed as an untaken one by the next hand-over or by the
        // destructor.
        m_attach = SAttach();
    }
    if (!a.valid)
        return;
    // The previous generator's session row stays as it is.
    DropGenerator(false);
    m_accountId = a.accountId;
    AttachSocket(a.socket, a.key, m_db);
    m_coreSocket.SetKeepAlive();
    // Has to follow DropGenerator, which empties m_received. These bytes were read before the
    // hand-over and come ahead of what the socket delivers next.
    m_received = std::move(a.pending);
    if (!InsertSessionRow(a.accountId))
        KLOG(BN_ERROR, "Error, cannot record the ECMG session of account %d", a.accountId);
    // From here on WaitReady watches the socket and SendGetECM writes to it. A session row that
    // could not be recorded does not prevent that.
    m_connected = true;
    KLOG(BN_INFO, "ECMG session attached");
}

void CCaManagerThread::DropGenerator(bool closeRow)
{
    if (m_coreSocket.m_socket >= 0)
        m_coreSocket.Close();
    // m_connected is cleared right after, so a second call does not close the row again.
    if (closeRow && m_connected)
        CloseSessionRow();
    m_connected = false;
    // Half a message from the old connection must not be joined to the first bytes of a new one.
    m_received.clear();
}

int CCaManagerThread::WaitReady(bool withCms, bool withGenerator)
{
    pollfd fds[kMaxSources];
    int kinds[kMaxSources];
    int n = 0;
    auto add = [&](int fd, int kind)
    {
        // A source that is not open is left out, so its kind cannot be returned.
        if (fd < 0)
            return;
        fds[n] = {fd, POLLIN, 0};
        kinds[n++] = kind;
    };
    add(m_frameSocket.GetSocket(), READY_FRAME);
    if (withCms && m_queue)
        add(m_queue->GetEvent().Fd(), READY_CMS);
    add(m_hStopThreadEvent->Fd(), READY_STOP);
    add(m_attachEvent.Fd(), READY_ATTACH);
    if (withGenerator && m_connected && m_coreSocket.m_socket >= 0)
        add(m_coreSocket.m_socket, READY_GENERATOR);
    for (;;)
    {
        // A timeout or an interrupting signal just starts another poll, so the call returns only
        // with a source that is ready or on a real error.
        const int r = ::poll(fds, static_cast<nfds_t>(n), 1000);
        if (r < 0 && errno != EINTR)
            return READY_NONE;
        if (r <= 0)
            continue;
        // Lowest kind first: frame numbers, messages, stop, hand-over, generator.
        int best = READY_NONE;
        // Any event counts, not just POLLIN, so a hang-up leads to a read that discovers the
        // closed connection. Sources passed over now are still ready at the next call.
        for (int i = 0; i < n; ++i)
            if (fds[i].revents != 0 && (best == READY_NONE || kinds[i] < best))
                best = kinds[i];
        // The event is claimed with Wait(0) before it is reported; if that fails, there is nothing
        // to handle and polling goes on.
        if (best == READY_CMS && !m_queue->GetEvent().Wait(0))
            continue;
        if (best == READY_ATTACH && !m_attachEvent.Wait(0))
            continue;
        return best;
    }
}

bool CCaManagerThread::ReadFrameNumber()
{
    unsigned char buffer[8];
    // With MSG_TRUNC the real length comes back even when the buffer is smaller: a 12-byte
    // datagram gives 12, not 8, and is refused. A failed read gives -1 and is refused too.
    const ssize_t got = ::recv(m_frameSocket.GetSocket(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    int32_t alfn = 0;
    if (!ParseFrameNumberDatagram(buffer, static_cast<long>(got), alfn))
        return false;
    m_schedule.OnAlfn(alfn);
    return true;
}

int CCaManagerThread::ParseECMGMessage(CaServiceRecord* s)
{
    char buffer[RECEIVE_SIZE];
    const ssize_t got = ::recv(m_coreSocket.m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing to read at the moment is no fault of the connection; the caller just goes on
    // waiting.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return ECMG_UNPARSED;
    if (got <= 0)
    {
        KLOG(BN_INFO, "ECMG connection closed....!!");
        return ECMG_CLOSED;
    }
    m_received.insert(m_received.end(), buffer, buffer + got);
    // Messages end with their NUL; a message cut across two reads is completed by the next one.
    int result = ECMG_UNPARSED;
    bool keys = false, closed = false;
    size_t start = 0;
    for (size_t i = 0; i < m_received.size(); ++i)
    {
        if (m_received[i] != 0)
            continue;
        // If a read ends as "A", NUL, "B", then A is parsed and B stays in m_received; when the
        // next read brings "C" and a NUL, the message is "BC".
        const std::string text(m_received.data() + start, i - start);
        start = i + 1;
        if (text.empty())
            continue;
        result = m_schedule.ProcessEcmgResponse(text, s);
        // One read can hold several messages, so keys and a close are remembered; an update after
        // the keys would otherwise hide them from the waiting request.
        keys = keys || result == ECMG_KEYS;
        closed = closed || result == ECMG_CLOSED;
        if (result == ECMG_UNPARSED)
            KLOG_REPEAT(BN_ERROR, "ParseECMGMessage failed for \"%s\"", RedactForLog(text).c_str());
        else
            KLOG(BN_DEBUG3, "ECMG msg parsed size:%d rcvd size:%d", static_cast<int>(text.size()),
                 static_cast<int>(got));
    }
    m_received.erase(m_received.begin(), m_received.begin() + static_cast<long>(start));
    // Applies to the unfinished rest alone, and limits what a sender that leaves out the NUL can
    // pile up.
    if (m_received.size() > static_cast<size_t>(RECEIVE_SIZE))
    {
        KLOG_REPEAT(BN_ERROR, "ECMG message longer than %d bytes dropped", RECEIVE_SIZE);
        m_received.clear();
    }
    // A close outranks keys from the same read, since the caller has to drop the connection.
    if (closed)
        return ECMG_CLOSED;
    return keys ? ECMG_KEYS : result;
}

bool CCaManagerThread::WriteGetEcm(CaServiceRecord& s)
{
    const std::string text = m_schedule.BuildGetEcm(s);
    if (WriteDocument(m_coreSocket, text))
        return true;
    KLOG(BN_ERROR, "Error, GetECM could not be written to the ECMG");
    // Clears m_connected, by which SendGetECM sees that it has to fall back on the service's own
    // keys.
    DropGenerator(true);
    return false;
}

// Returns 1 when the service has been dealt with, by fresh keys or by a reused one where it has
// any, and 2 when the thread has to end. The schedule passes the 2 up to RunPasses.
int CCaManagerThread::SendGetECM(CaServiceRecord& s)
{
    if (!m_connected || !WriteGetEcm(s))
    {
        m_schedule.ReuseLocalKey(s);
        return 1;
    }
    int datagrams = 0;
    // The wait is counted in frame-number datagrams, not by a clock. At 0.6729475 frames a second
    // one frame lasts about 1.486 s, so five of them make the 7.43 s named in the log.
    while (datagrams < CA_ANSWER_WAIT_DATAGRAMS)
    {
        if (!m_connected)
        {
            // The generator went away during the wait: the service goes on with its own keys.
            m_schedule.ReuseLocalKey(s);
            return 1;
        }
        switch (WaitReady(true, true))
        {
        case READY_GENERATOR:
        {
            const int r = ParseECMGMessage(&s);
            if (r == ECMG_CLOSED)
            {
                KLOG(BN_INFO, "ECMG session got disconnected");
                // The loop's next turn finds m_connected false, reuses a key and returns.
                DropGenerator(true);
            }
            else if (r == ECMG_KEYS)
                return 1;
            break;
        }
        case READY_FRAME:
            // Reading the frame number also runs OnAlfn, so keys that fall due for other services
            // still go out during the wait. A malformed datagram does not count.
            if (ReadFrameNumber())
                ++datagrams;
            break;
        case READY_CMS:
        {
            // Kept for after the pass: the queue never fills while an answer is awaited.
            CmsMessage* message = nullptr;
            // Handling it here could add or erase a service while ServicePass is looping over
            // them.
            if (m_cms->cmsQueuePop(m_queue, &message))
                m_deferred.push_back(message);
            break;
        }
        case READY_STOP:
            CloseSessionRow();
            return 2;
        case READY_ATTACH:
            // A new generator does not know the request sent to the old one.
            TakeAttach();
            // If the write fails, the connection is already dropped and the check at the top of
            // the loop ends the wait.
            if (m_connected && !WriteGetEcm(s))
                continue;
            // The new generator gets the full time to answer.
            datagrams = 0;
            break;
        default:
            CloseSessionRow();
            return 2;
        }
    }
    // A service without keys has nothing to fall back on, so the connection is kept and a later
    // pass asks again.
    if (s.keys.empty())
        return 1;
    KLOG(BN_INFO, "disconnecting ECMG session. Because no response for %f secs", CA_ANSWER_WAIT_SECONDS);
    DropGenerator(true);
    m_schedule.ReuseLocalKey(s);
    return 1;
}

void CCaManagerThread::RunPasses()
{
    auto sendGetEcm = [this](CaServiceRecord& s) { return SendGetECM(s); };
    // Updates go first, so ServicePass already sees the retimed windows when it looks for expired
    // keys.
    if (m_schedule.HasUpdates() && m_schedule.ProcessUpdates(sendGetEcm) == 2)
    {
        DropGenerator(true);
        m_exit = true;
        return;
    }
    if (m_schedule.HasServices() && !m_exit && m_schedule.ServicePass(sendGetEcm, m_exit) == 2)
    {
        DropGenerator(true);
        m_exit = true;
    }
}

void CCaManagerThread::ProcessDeferred()
{
    // A pass can park further messages at the back while this runs; taking from the front keeps
    // the order of arrival. The main loop empties this list before it looks at the queue again.
    while (!m_deferred.empty() && !m_exit)
    {
        CmsMessage* message = m_deferred.front();
        m_deferred.pop_front();
        ProcessCmsMessage(message);
        RunPasses();
    }
}

bool CCaManagerThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    m_exit = false;
    try
    {
        while (!m_exit)
        {
            ProcessDeferred();
            if (m_exit)
                break;
            const int ready = WaitReady(true, true);
            // Tells whether a pass should follow. A malformed datagram, a stop or a hand-over
            // changes nothing the schedule could act on.
            bool stepped = true;
            switch (ready)
            {
            case READY_FRAME:
                stepped = ReadFrameNumber();
                break;
            case READY_CMS:
            {
                CmsMessage* message = nullptr;
                if (m_cms->cmsQueuePop(m_queue, &message))
                    ProcessCmsMessage(message);
                break;
            }
            case READY_STOP:
                CloseSessionRow();
                m_exit = true;
                stepped = false;
                break;
            case READY_ATTACH:
                TakeAttach();
                stepped = false;
                break;
            case READY_GENERATOR:
                // No request is open here, so there is no service to give keys to; updates and a
                // closed session are still handled.
                if (ParseECMGMessage(nullptr) == ECMG_CLOSED)
                {
                    KLOG(BN_INFO, "ECMG session got disconnected");
                    DropGenerator(true);
                }
                break;
            default:
                DropGenerator(true);
                m_exit = true;
                stepped = false;
                break;
            }
            if (stepped)
                RunPasses();
        }
    }
    catch (int code)
    {
        KLOG(BN_ERROR, "Error, CA manager thread ended by exception %d", code);
    }
    // Reached from every way out of the loop, the caught exception included, so the connection is
    // released in each case.
    DropGenerator(true);
    m_bRunning = false;
    m_hThreadReadyEvent->Set();
    return true;
}

void CCaManagerThread::ProcessCmsMessage(CmsMessage* message)
{
    const char* token = message->Token();
    const int32_t size = message->payloadSize;
    const unsigned char* payload = message->payload.get();
    // The size is tested before the copy, and a known token with too short a payload ends in the
    // error branch. The bytes are copied into a local because the buffer need not be aligned for
    // the struct.
    if (CmsTokenIs(token, CMS_TOKEN_CASERVREG) && size >= static_cast<int32_t>(sizeof(CAServRegPayload)))
    {
        CAServRegPayload reg;
        std::memcpy(&reg, payload, sizeof reg);
        // The sender's text may fill the whole field, so the end is forced before Register reads
        // it as text.
        reg.serviceProviderId[sizeof reg.serviceProviderId - 1] = 0;
        m_schedule.Register(reg);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_CASERVUNREG) && size >= 4)
    {
        CAServUnRegPayload unreg;
        std::memcpy(&unreg, payload, sizeof unreg);
        m_schedule.Unregister(unreg.serviceId);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_CACHANGED) && size >= 4)
    {
        CaChangedPayload changed;
        std::memcpy(&changed, payload, sizeof changed);
        ProcessCaChanged(changed.serviceId);
    }
    else if (CmsTokenIs(token, CMS_TOKEN_HEARTBEAT))
        KLOG(BN_TRACE, "HeartBeat");
    else
        KLOG(BN_ERROR, "Error, CAM rxed token--> %s :: %s", message->Sender(), token);
    // Frees the message for all branches; the caller must not touch it afterwards.
    m_cms->cmsFreeMessage(&message);
}

void CCaManagerThread::ProcessCaChanged(int32_t serviceId)
{
    KLOG(BN_INFO, "GOT  CA_CHANGED MESSAGE for serviceId --> %d", serviceId);
    // A change for a service that is not registered here costs no database query.
    if (!m_schedule.Find(serviceId))
        return;
    std::vector<CServiceInfoRow> rows;
    int returnValue = 0;
    if (!m_db || m_db->GetServiceInfo(serviceId, rows, returnValue) < 0)
    {
        KLOG(BN_ERROR, "Error, failed to open Session with serviceID --> %d", serviceId);
        return;
    }
    if (rows.empty())
    {
        KLOG(BN_ERROR, "Error, failed to move to first serviceID --> %d", serviceId);
        return;
    }
    m_schedule.ApplyCaLevel(serviceId, rows[0].caLevel);
}

void CCaManagerThread::Send(const char* token, const void* payload, int32_t size,
                            const std::vector<std::pair<const char*, std::string>>& to)
{
    CmsSendCopy(m_cms, {m_domain, m_program, m_thread, m_instance}, token, payload, size, to);
}

void CCaManagerThread::SendCAKeyInfo(int32_t serviceId, const CAKeyInfoPayload& info, bool toSig)
{
    // The pipe is addressed by its service id as the instance, so just that service's pipe gets
    // the keys.
    std::vector<std::pair<const char*, std::string>> to = {{CMS_THREAD_DATAPIPE, std::to_string(serviceId)}};
    if (toSig)
        to.push_back({CMS_THREAD_SIG, "0"});
    Send(CMS_TOKEN_CAKEYINFO, &info, sizeof info, to);
}

void CCaManagerThread::SendDueKey(const CaKeyRecord& key)
{
    CAKeyInfoPayload info;
    // The whole struct is sent whatever the count, so the unused records have to be zero and not
    // leftovers from the stack.
    std::memset(&info, 0, sizeof info);
    info.count = 1;
    info.records[0] = key;
    Send(CMS_TOKEN_CAKEYINFO, &info, sizeof info, {{CMS_THREAD_SIG, "0"}});
}

void CCaManagerThread::SendCaLevel(int32_t serviceId, int32_t caLevel, bool toPipe)
{
    CALevelPayload level{serviceId, caLevel};
    std::vector<std::pair<const char*, std::string>> to = {{CMS_THREAD_SIG, "0"}};
    if (toPipe)
        to.push_back({CMS_THREAD_DATAPIPE, std::to_string(serviceId)});
    Send(CMS_TOKEN_CALEVEL, &level, sizeof level, to);
}
