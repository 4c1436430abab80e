#include "ListenerThread.h"

#include "AATMuxThread.h"
#include "DataPipe.h"
#include "PDUBuilder.h"
#include "PeerUser.h"
#include "PendingConnections.h"
#include "common/Logger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr char kFail[] = "<Fail/>"; // sent with its NUL
// The encoder codes no core frame below 47 bytes and no enhanced frame below 69 bytes.
constexpr int kSmallestCoreFrame = 47;
constexpr int kSmallestEnhancedFrame = 69;

// The refusal with its reason, when there is one: the broker passes the reason to the client.
std::string FailNotice(const std::string& reason)
{
    if (reason.empty())
        return std::string(kFail, sizeof kFail);
    pugi::xml_document doc;
    doc.append_child("Fail").append_attribute("reason").set_value(reason.c_str());
    std::ostringstream out;
    doc.document_element().print(out, "", pugi::format_raw);
    std::string text = out.str();
    text.push_back('\0');
    return text;
}

std::string AddressText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// The owning thread's id in log lines.
int ThreadTag()
{
    return static_cast<int>(::gettid());
}
} // namespace

ListenerThread::ListenerThread(AATMuxThread& mux, const sockaddr_in& address, uint32_t requestWaitMs)
    : m_mux(mux), m_address(address), m_requestWaitMs(requestWaitMs)
{
}

ListenerThread::~ListenerThread()
{
    JoinThread();
    m_coreSocket.Close();
}

bool ListenerThread::IsBrokerPeer(const sockaddr_in& peer) const
{
    // The broker runs on this host: it reaches the listener from a loopback address or from the
    // address the listener is bound to.
    const uint32_t host = ntohl(peer.sin_addr.s_addr);
    return (host >> 24) == 127 || peer.sin_addr.s_addr == m_address.sin_addr.s_addr;
}

bool ListenerThread::AcceptFilter(int fd, const sockaddr_in& peer, void* self)
{
    if (!static_cast<ListenerThread*>(self)->IsBrokerPeer(peer))
    {
        KLOG_REPEAT(kError, "ListenerThread refused a pipe connection from %s: not the broker's host",
                    AddressText(peer).c_str());
        return false;
    }
    // Any process on the host can reach a loopback port: only the system's own user (or root)
    // may put content on air.
    uid_t uid = 0;
    const EPeerOwner owner = PeerOwner(fd, uid);
    if (owner == PEER_OWNER_FOUND && IsTrustedLocalUser(uid, ::geteuid()))
        return true;
    if (owner == PEER_OWNER_FOUND)
        KLOG_REPEAT(
            kError,
            "ListenerThread refused a pipe connection from %s:%u: its process runs as user %u, not as "
            "this system's user or root",
            AddressText(peer).c_str(), static_cast<unsigned>(ntohs(peer.sin_port)),
            static_cast<unsigned>(uid));
    else
        KLOG_REPEAT(
            kError,
            "ListenerThread refused a pipe connection from %s:%u: the user of its process cannot be told",
            AddressText(peer).c_str(), static_cast<unsigned>(ntohs(peer.sin_port)));
    return false;
}

bool ListenerThread::Open()
{
    if (m_listening)
        return true;
    m_openError.clear();
    m_openErrno = 0;
    // Address reuse only lets the port be taken again while old connections linger; Linux still
    // refuses a second listener on it.
    if (m_coreSocket.Create() && m_coreSocket.Bind(m_address) && m_coreSocket.Listen(SOMAXCONN))
    {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(m_coreSocket.m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
        m_boundPort = ntohs(bound.sin_port);
        m_listening = true;
        return true;
    }
    const int error = m_coreSocket.LastError();
    m_openErrno = error;
    m_openError =
        "cannot listen for pipes on " + AddressText(m_address) + ":" +
        std::to_string(ntohs(m_address.sin_port)) + ": " +
        (error == EADDRINUSE ? std::string("the port is in use by another program") : std::strerror(error));
    KLOG(kError, "ListenerThread %s", m_openError.c_str());
    m_coreSocket.Close();
    return false;
}

bool ListenerThread::ClassThreadProc()
{
    if (!Open())
    {
        m_hThreadReadyEvent->Set();
        return false;
    }
    m_hThreadReadyEvent->Set();
    // Every connection waits for its request at the same time, each with its own deadline.
    CPendingConnections waiting(kMaxRequest - 1, m_requestWaitMs, kMaxWaiting);
    waiting.SetFilter(&ListenerThread::AcceptFilter, this);
    std::vector<CPendingConnections::SEnded> ended;
    for (;;)
    {
        ended.clear();
        const auto polled = waiting.Poll(m_coreSocket.m_socket, m_hStopThreadEvent.get(), INFINITE, ended);
        for (CPendingConnections::SEnded& e : ended)
        {
            switch (e.end)
            {
            case CPendingConnections::END_MESSAGE:
            {
                KLOG(LOGX_LEVEL_DEBUG1, "Socket Accept on thread ID --> #%d", ThreadTag());
                auto taken = std::make_shared<std::atomic<bool>>(false);
                m_refusal.clear();
                if (ProcessRequest(e.text, e.fd, taken))
                {
                    KLOG(LOGX_LEVEL_DEBUG1, "Process connection success on thread ID --> #%d", ThreadTag());
                    break;
                }
                KLOG(LOGX_LEVEL_DEBUG1, "Process connection closing on thread ID --> #%d", ThreadTag());
                if (!*taken)
                    waiting.Retire(e.fd, FailNotice(m_refusal), 100);
                break;
            }
            case CPendingConnections::END_TOO_LONG:
            case CPendingConnections::END_TIMEOUT:
                KLOG_REPEAT(kError, "CreateDataPipe request from %s refused: %s", AddressText(e.peer).c_str(),
                            e.end == CPendingConnections::END_TOO_LONG ? "longer than 1024 bytes"
                                                                       : "incomplete or not received");
                waiting.Retire(e.fd, std::string(kFail, sizeof kFail), 100);
                break;
            case CPendingConnections::END_EVICTED:
                KLOG_REPEAT(kError, "CreateDataPipe request from %s dropped: %zu connections already waiting",
                            AddressText(e.peer).c_str(), kMaxWaiting);
                break;
            default:
                break;
            }
        }
        if (polled == CPendingConnections::POLL_STOPPED)
        {
            // The stop that was asked for: no fault, so no red line in the operator's log.
            KLOG(LOGX_LEVEL_INFO, "ListenerThread received Stop Thread event and exiting");
            break;
        }
        if (polled == CPendingConnections::POLL_FAILED)
        {
            KLOG(kError, "Exception #%d in ListenerThread id:0x%x", 1, static_cast<unsigned>(ThreadTag()));
            break;
        }
    }
    waiting.CloseAll();
    m_coreSocket.Close();
    m_hThreadReadyEvent->Set();
    return true;
}

bool ListenerThread::ProcessRequest(const std::string& request, int socket,
                                    const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    PipeRequest parsed;
    std::string reason;
    if (!ParsePipeRequest(request.data(), request.size(), parsed, reason))
    {
        if (!reason.empty())
            KLOG_REPEAT(kError, "%s", reason.c_str());
        return false;
    }
    if (parsed.audio)
        return CreateAudioService(parsed.stream, socket, socketTaken);
    KLOG(LOGX_LEVEL_DEBUG3, "XML BN to CV --> %s", request.c_str());
    return CreateDataService(parsed.data, socket, socketTaken);
}

bool ListenerThread::CreateDataService(const DataPipeSettings& settings, int socket,
                                       const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    auto pipe = std::make_unique<DataPipe>(socket, settings);
    DataPipe* raw = pipe.get();
    // From the start of the pipe's thread on, the connection is the pipe's to close.
    raw->SetSocketTakenFlag(socketTaken);
    if (!m_mux.AddDataPipe(std::move(pipe)))
    {
        KLOG(kError, "Error, AddDataPipe error");
        return false;
    }
    return true;
}

bool ListenerThread::CreateAudioService(const AudioPipeRequest& r, int socket,
                                        const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    const int genreID = r.genreID;
    const bool ca = r.ca;
    // A PDU that cannot carry the encoder's frames would leave the program silent: refuse it here.
    PDUBuilder probe;
    PduConfig pc;
    pc.programNumber = r.programID;
    pc.codecMode = r.codecMode;
    pc.corePduSize = r.corePduSize;
    pc.enhancedPduSize = r.enhancedChannel >= 0 ? r.enhancedPduSize : 0;
    pc.genre = genreID;
    pc.conditionalAccess = ca;
    const bool enhanced = probe.InitTransport(pc, nullptr) && probe.HasEnhanced();
    if (!probe.InitTransport(pc, nullptr) || probe.BytesPerFrame(0) < kSmallestCoreFrame ||
        (enhanced && probe.BytesPerFrame(1) < kSmallestEnhancedFrame))
    {
        KLOG(kError,
             "audio service SPS-%d refused: PDU sizes %d/%d of codec mode %d leave %d/%d bytes per frame, "
             "below the "
             "encoder's smallest frames of %d/%d bytes",
             r.programID, r.corePduSize, pc.enhancedPduSize, r.codecMode, probe.BytesPerFrame(0),
             enhanced ? probe.BytesPerFrame(1) : 0, kSmallestCoreFrame, kSmallestEnhancedFrame);
        return false;
    }
    // A program the active configuration cannot carry now is refused with the cause.
    m_refusal = m_mux.AudioRefusal(r.programID, r.coreChannel);
    if (!m_refusal.empty())
    {
        KLOG(kError, "audio service SPS-%d refused: %s", r.programID, m_refusal.c_str());
        return false;
    }
    if (!m_audioFactory)
    {
        KLOG(kError, "audio service SPS-%d refused: this build has no audio pipe", r.programID);
        return false;
    }
    std::unique_ptr<IMuxAudioService> service = m_audioFactory(r, socket, socketTaken);
    if (!service)
        return false;
    if (m_mux.AddAudioService(std::move(service)) == 0)
        return false;
    return true;
}
