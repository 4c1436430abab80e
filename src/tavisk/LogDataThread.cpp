/*
 * Receives log text as UDP datagrams on a thread of its own and pushes it into the inbox given at
 * construction. ReadForwardAddress sets the address that Start binds, so it has to run before
 * Start to take effect. Start opens the socket and an eventfd and then launches Run, which waits
 * on both. Stop signals the eventfd, joins the thread and closes both descriptors.
 */
#include "LogDataThread.h"

#include "LoggerCfgFile.h"
#include "Logger.h"
#include "XmlDocument.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
constexpr size_t kBufferSize = 4196;
constexpr int kLongDatagram = 500;
} // namespace

CLogDataThread::CLogDataThread(CLogInbox& inbox) : m_inbox(inbox) {}

CLogDataThread::~CLogDataThread()
{
    Stop();
}

bool CLogDataThread::ReadForwardAddress(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "Can't find loggerCfg.xml file in current directory!";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    CXmlDocument doc;
    if (!doc.SetDoc(text.str()) || !doc.FindElem("Log") || !doc.FindChildElem("Server") || !doc.IntoElem() ||
        !doc.FindChildElem("LogForward"))
    {
        error = path + ": no Log/Server/LogForward element";
        return false;
    }
    const std::string ip = doc.GetChildAttrib("ip");
    int64_t port = 0;
    if (!LoggerCfgParseNumber(doc.GetChildAttrib("port"), 1, 65535, port))
    {
        error = path + ": LogForward port \"" + doc.GetChildAttrib("port") + "\" is not a port";
        return false;
    }
    // Unless configured otherwise the receiver listens on the loopback address only.
    m_ip = ip.empty() ? "127.0.0.1" : ip;
    // Address and port are stored only after every check has passed, so a failed read leaves the
    // earlier ones in place.
    m_port = static_cast<uint16_t>(port);
    return true;
}

bool CLogDataThread::Start(std::string& error)
{
    if (IsRunning())
        return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_ip.c_str(), &addr.sin_addr) != 1)
    {
        error = "Error in Data Socket Binding: \"" + m_ip + "\" is no IPv4 address";
        return false;
    }
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        // The message is built before close, which could overwrite errno.
        error = "Error in Data Socket Binding: " + m_ip + ":" + std::to_string(m_port) + ": " + std::strerror(errno);
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len);
    // Asks the socket for its real port, since binding to port 0 lets the kernel choose one.
    m_boundPort = ntohs(addr.sin_port);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last because Run uses both descriptors from its first poll.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CLogDataThread::Stop()
{
    // Makes a second Stop, or one without a Start, do nothing.
    if (!m_thread.joinable())
        return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    // Joining before the closes keeps Run from polling a descriptor that is closed or already
    // reused.
    m_thread.join();
    ::close(m_stopFd);
    ::close(m_socket);
    m_stopFd = -1;
    m_socket = -1;
}

void CLogDataThread::Run()
{
    std::string buffer(kBufferSize, '\0');
    for (;;)
    {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, 1000);
        if (rc < 0 && errno != EINTR)
            break;
        // Stop is looked at before the data, so datagrams still queued in the socket are dropped
        // once it is asked.
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        // Linux may report a datagram as readable and then discard it for a bad checksum; a
        // blocking recv would then hang and miss the stop event.
        const ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0)
            continue; // an empty datagram or a passing error is no reason to stop listening
        if (got > kLongDatagram)
            KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, " Data pipe received# = %d", static_cast<int>(got));
        // The text ends at the first NUL, or at the received length when there is none; recv has
        // already cut off what exceeds the buffer.
        const size_t length = ::strnlen(buffer.data(), static_cast<size_t>(got));
        m_inbox.Push(buffer.substr(0, length));
    }
}
