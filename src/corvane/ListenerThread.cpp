#include "ListenerThread.h"

#include "AATMuxThread.h"
#include "DataPipe.h"
#include "PDUBuilder.h"
#include "common/Logger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr char kFail[] = "<Fail/>"; // sent with its NUL
// The encoder codes no core frame below 47 bytes and no enhanced frame below 69 bytes.
constexpr int kSmallestCoreFrame = 47;
constexpr int kSmallestEnhancedFrame = 69;

bool ParseInt(const char* text, long long lo, long long hi, int& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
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

bool ListenerThread::ClassThreadProc()
{
    m_listening = false;
    if (m_coreSocket.Create())
    {
        const int on = 1;
        ::setsockopt(m_coreSocket.m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (m_coreSocket.Bind(m_address) && m_coreSocket.Listen(SOMAXCONN))
        {
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            ::getsockname(m_coreSocket.m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
            m_boundPort = ntohs(bound.sin_port);
            m_listening = true;
        }
    }
    if (!m_listening)
    {
        KLOG(kError, "ListenerThread cannot listen on %s:%u (error %d)", AddressText(m_address).c_str(),
             ntohs(m_address.sin_port), m_coreSocket.LastError());
        m_coreSocket.Close();
        m_hThreadReadyEvent->Set();
        return false;
    }
    m_hThreadReadyEvent->Set();
    try
    {
        for (;;)
        {
            sockaddr_in peer{};
            const int client = m_coreSocket.Accept(&peer, INFINITE);
            if (client < 0)
                continue;
            if (!IsBrokerPeer(peer))
            {
                KLOG(kError, "ListenerThread refused a pipe connection from %s: not the broker's host",
                     AddressText(peer).c_str());
                ::close(client);
                continue;
            }
            KLOG(LOGX_LEVEL_DEBUG1, "Socket Accept on thread ID --> #%d", ThreadTag());
            if (ProcessConnection(client))
                KLOG(LOGX_LEVEL_DEBUG1, "Process connection success on thread ID --> #%d", ThreadTag());
            else
                KLOG(LOGX_LEVEL_DEBUG1, "Process connection closing on thread ID --> #%d", ThreadTag());
        }
    }
    catch (int code)
    {
        if (code == 0)
            KLOG(kError, "ListenerThread received Stop Thread event and exiting");
        else
            KLOG(kError, "Exception #%d in ListenerThread id:0x%x", code, static_cast<unsigned>(ThreadTag()));
    }
    m_coreSocket.Close();
    m_hThreadReadyEvent->Set();
    return true;
}

bool ListenerThread::ProcessConnection(int socket)
{
    CCoreSocket connection(&m_hStopThreadEvent);
    connection.m_socket = socket;
    char buffer[kMaxRequest];
    int received = 0;
    bool whole = false;
    auto taken = std::make_shared<std::atomic<bool>>(false);
    bool ok = false;
    try
    {
        // The request may arrive in pieces: gather up to its NUL, within the size and time bounds.
        const uint64_t deadline = DeadlineAfter(m_requestWaitMs);
        while (!whole && received < kMaxRequest)
        {
            const uint32_t left = RemainingMs(deadline);
            const int got = left == 0 ? -3 : connection.Read(buffer + received, kMaxRequest - received, left);
            if (got <= 0)
                break;
            whole = std::memchr(buffer + received, '\0', static_cast<size_t>(got)) != nullptr;
            received += got;
        }
        if (whole)
            ok = ProcessRequest(std::string(buffer), socket, taken);
        else
            KLOG(kError, "CreateDataPipe request refused: %s",
                 received >= kMaxRequest ? "longer than 1024 bytes" : "incomplete or not received");
    }
    catch (int code)
    {
        if (!*taken)
            connection.Close();
        if (code == 0)
            throw;
        return false;
    }
    if (ok)
        return true;
    if (!*taken)
    {
        connection.BlockingWrite(kFail, sizeof kFail);
        // Unread request bytes would turn the close into a reset that can overtake the answer.
        ::shutdown(socket, SHUT_WR);
        const uint64_t until = DeadlineAfter(100);
        char drain[4096];
        while (RemainingMs(until) > 0)
        {
            int size = sizeof drain;
            if (connection.ReadStatus(drain, &size, RemainingMs(until)) != CCoreSocket::STATUS_DATA)
                break;
        }
        connection.CloseWithLinger(1);
    }
    return false;
}

bool ListenerThread::ProcessRequest(const std::string& request, int socket,
                                    const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    pugi::xml_document doc;
    if (!doc.load_string(request.c_str()))
    {
        KLOG(kError, "CreateDataPipe request refused: not well-formed XML");
        return false;
    }
    pugi::xml_node root = doc.child("CreateDataPipe");
    if (!root)
        return false;
    bool ca = false;
    int caLevel = 0;
    pugi::xml_node caNode = root.child("ca");
    pugi::xml_node levelNode;
    if (caNode)
    {
        ca = std::strcmp(caNode.child_value(), "true") == 0;
        levelNode = caNode.next_sibling("caLevel");
    }
    else
    {
        levelNode = root.child("caLevel");
    }
    if (levelNode && !ParseInt(levelNode.child_value(), 0, 255, caLevel))
    {
        KLOG(kError, "CreateDataPipe request refused: bad caLevel");
        return false;
    }
    const std::string type = root.attribute("type").value();
    if (type == "audio")
    {
        int genre = 0;
        ParseInt(root.attribute("genreID").value(), -0x80000000LL, 0x7FFFFFFF, genre);
        return CreateAudioService(request, socket, genre, ca, socketTaken);
    }
    if (type == "data")
    {
        KLOG(LOGX_LEVEL_DEBUG3, "XML BN to CV --> %s", request.c_str());
        pugi::xml_node config = root.child("DataConfig");
        if (!config)
            return false;
        return CreateDataService(&config, socket, ca, caLevel, socketTaken);
    }
    return false;
}

bool ListenerThread::CreateDataService(const void* dataConfig, int socket, bool ca, int caLevel,
                                       const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    const pugi::xml_node config = *static_cast<const pugi::xml_node*>(dataConfig);
    if (!config || std::strcmp(config.name(), "DataConfig") != 0)
    {
        KLOG(kError, "no DataConfig element");
        return false;
    }
    struct Field
    {
        const char* name;
        const char* missing;
        long long lo, hi;
        int* value;
    };
    DataPipeSettings s;
    int priority = 0;
    const Field fields[] = {
        {"ChannelID", "no ChannelID element", 1, AATMuxThread::kChannels - 1, &s.channel},
        {"BW", "no BW element", 1, static_cast<long long>(AATMuxThread::kScratchSize), &s.bw},
        {"Intrlv", "no Intrlv element", -0x80000000LL, 0x7FFFFFFF, &s.interleaving},
        {"Parity", "no Parity element", -0x80000000LL, 0x7FFFFFFF, &s.parity},
        {"Priority", "no Priority element", -0x80000000LL, 0x7FFFFFFF, &priority},
    };
    for (const Field& f : fields)
    {
        pugi::xml_node n = config.child(f.name);
        if (!n)
        {
            KLOG(kError, "%s", f.missing);
            return false;
        }
        if (!ParseInt(n.child_value(), f.lo, f.hi, *f.value))
        {
            KLOG(kError, "CreateDataPipe request refused: %s \"%s\" is not a number from %lld to %lld",
                 f.name, n.child_value(), f.lo, f.hi);
            return false;
        }
    }
    pugi::xml_node qos = config.child("qosType");
    if (!qos)
    {
        KLOG(kError, "no qosType element");
        return false;
    }
    const std::string qosType = qos.child_value();
    if (qosType.empty())
        return false;
    pugi::xml_node destination = config.child("DestinationService");
    if (!destination)
    {
        KLOG(kError, "no DesitinationService element");
        return false;
    }
    if (!ParseInt(destination.child_value(), 1, 0xFFFF, s.port))
    {
        KLOG(kError, "CreateDataPipe request refused: DestinationService \"%s\" is not a port number",
             destination.child_value());
        return false;
    }
    if (caLevel > 0 && !ca)
    {
        KLOG(kError, "CreateDataPipe request refused: caLevel %d on a service without conditional access",
             caLevel);
        return false;
    }
    s.streamType = qosType == "Standard-Packet" ? 0 : 1;
    s.ca = ca;
    s.caLevel = caLevel;
    auto pipe = std::make_unique<DataPipe>(socket, s);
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

bool ListenerThread::CreateAudioService(const std::string& request, int socket, int genreID, bool ca,
                                        const std::shared_ptr<std::atomic<bool>>& socketTaken)
{
    pugi::xml_document doc;
    doc.load_string(request.c_str());
    pugi::xml_node root = doc.child("CreateDataPipe");
    if (std::strcmp(root.child("Source").attribute("protocol").value(), "Default") != 0)
        return false;
    pugi::xml_node config = root.child("AudioConfig");
    if (!config)
        return false;
    AudioPipeRequest r;
    r.genreID = genreID;
    r.ca = ca;
    if (!ParseInt(config.attribute("programID").value(), 0, 0x7FFFFFFF, r.programID) ||
        !ParseInt(config.attribute("codecMode").value(), 0, 0x7FFFFFFF, r.codecMode))
        return false;
    for (pugi::xml_node st = config.child("stream"); st; st = st.next_sibling("stream"))
    {
        const std::string kind = st.attribute("type").value();
        int channel = 0;
        int pdu = 0;
        ParseInt(st.attribute("channelID").value(), 0, AATMuxThread::kChannels - 1, channel);
        ParseInt(st.attribute("pduSize").value(), 0, PDUT_MAX_PDU_SIZE, pdu);
        if (kind == "core")
        {
            r.coreChannel = channel - 1;
            r.corePduSize = pdu;
        }
        else if (kind == "enhanced")
        {
            r.enhancedChannel = channel - 1;
            r.enhancedPduSize = pdu;
        }
    }
    if (r.coreChannel < 0 || r.corePduSize <= 0)
        return false;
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
