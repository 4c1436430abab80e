/*
 * Carries what sessions have in common: starting and ending the worker thread with its sockets,
 * writing the session's database rows, and telling the main window about changes. Reconfiguration
 * is a numbered handshake: a requester takes a number from RequestReconfigure and waits for it in
 * WaitReconfigured, while the session side reports the number it served through ReconfigureDone.
 * The free functions at the end make session keys, resolve addresses and write NUL-terminated
 * documents.
 */
#include "SessionThread.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "BrenmoorLog.h"
#include "MainWindow.h"
#include "ProductDatabase.h"
#include "Tick.h"

namespace
{
std::atomic<int32_t> g_sessionSeqNo{0};
constexpr int32_t kModuleBrenmoor = 1;
} // namespace

CSessionThread::CSessionThread(int clientSocket, std::string sessionKey, CProductDatabase* db)
    : m_upstream(&m_hStopThreadEvent), m_sessionKey(std::move(sessionKey)), m_db(db), m_startTime(TimeText())
{
    m_coreSocket.m_socket = clientSocket > 0 ? clientSocket : -1;
}

CSessionThread::~CSessionThread()
{
    // The thread has to end before the sockets it may be using are closed.
    JoinThread();
    // No long linger: closing must never hold the thread that deletes the session.
    m_upstream.Close();
    m_coreSocket.Close();
}

bool CSessionThread::StartSession(const std::string& address, uint16_t port)
{
    // Stored before the thread starts, since it may need them at once.
    m_upstreamAddress = address;
    m_upstreamPort = port;
    return StartThread(1000);
}

void CSessionThread::AttachSocket(int socket, const std::string& sessionKey, CProductDatabase* db)
{
    m_sessionKey = sessionKey;
    m_db = db;
    m_bRunning = false;
    if (socket > 0)
        m_coreSocket.m_socket = socket;
}

uint64_t CSessionThread::RequestReconfigure()
{
    // Raised before the event is set, so a session woken by it already sees this request's number.
    const uint64_t asked = ++m_reconfigAsked;
    m_reconfigureEvent->Set();
    return asked;
}

void CSessionThread::ReconfigureDone(uint64_t asked)
{
    m_reconfigDone = asked;
    m_reconfiguredEvent->Set();
}

bool CSessionThread::WaitReconfigured(uint64_t asked, uint32_t timeoutMs)
{
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    while (m_reconfigDone.load() < asked)
    {
        const uint64_t now = GetTickCount64();
        // A wake-up for an older request does not end the wait: with asked 3 and 5000 ms, a report
        // of 2 after 1000 ms leaves 4000 ms to wait. The counter is read once more on timeout, as
        // the report may have come just then.
        if (now >= deadline || !m_reconfiguredEvent->Wait(static_cast<uint32_t>(deadline - now)))
            return m_reconfigDone.load() >= asked;
    }
    return true;
}

bool CSessionThread::InsertSessionRow(int32_t accountId)
{
    return m_db && m_db->InsertSessionRow(accountId, m_clientAddress, m_sessionKey) >= 0;
}

int32_t CSessionThread::NextSequenceNumber()
{
    return ++g_sessionSeqNo;
}

bool CSessionThread::UpdateSessionSeqNo()
{
    return m_db && m_db->UpdateSessionSeqNo(NextSequenceNumber(), m_sessionKey) >= 0;
}

bool CSessionThread::CloseSessionRow()
{
    return m_db && m_db->CloseSessionRow(m_sessionKey) >= 0;
}

bool CSessionThread::AddModuleEvent(const std::string& text, int32_t eventType, int32_t eventLevel)
{
    return m_db && m_db->InsertModuleEvent(kModuleBrenmoor, text, eventType, eventLevel) >= 0;
}

void CSessionThread::PostSessionClose()
{
    if (!m_window)
        return;
    SWindowMessage m;
    m.message = WM_BN_SESSION_CLOSE;
    // The key is copied, so the message does not depend on this session still existing.
    m.text = m_sessionKey;
    m_window->PostMessage(std::move(m));
}

void CSessionThread::PostUpdateSessions()
{
    if (!m_window)
        return;
    SWindowMessage m;
    m.message = WM_BN_UPDATESESSIONS;
    m_window->PostMessage(std::move(m));
}

std::string CSessionThread::TimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%c", &local);
    return text;
}

std::string NewSessionKey()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
    {
        std::random_device rd;
        for (unsigned char& c : b)
            c = static_cast<unsigned char>(rd());
    }
    // Sets the version digit to 4 here and the top two bits of byte 8 to binary 10 below: 0xA7
    // becomes 0x47, and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens, 2 braces and the NUL make 39.
    char text[39];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

bool MakeSocketAddress(const std::string& ip, uint16_t port, sockaddr_in& address)
{
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1)
        return true;
    // A host name in the configuration instead of an address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(ip.c_str(), nullptr, &hints, &found) != 0 || !found)
    {
        KLOG(BN_ERROR, "Error, address %s cannot be resolved", ip.c_str());
        return false;
    }
    // The AF_INET hint makes this cast valid. The first address found is taken.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool WriteDocument(CCoreSocket& socket, const std::string& text)
{
    // The extra byte is the NUL behind c_str(), so "abc" goes out as 4 bytes.
    return socket.BlockingWrite(text.c_str(), static_cast<int>(text.size()) + 1);
}
