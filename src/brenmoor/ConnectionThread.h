// The client listener: accepts on the BN port and keeps every new connection waiting, all in one
// poll set with a short deadline each, until its first message is whole; only then is it handed to
// the login pool. Nothing here blocks or starts a thread: a connection's source is asked of the
// kernel as it is accepted, and one whose source holds its share already is closed at once, so
// that a flood is taken off the listen queue as fast as it comes. A connection that sends nothing
// holds no login slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Event.h"
#include "PendingConnections.h"

#include "SocketThreadClass.h"

class CLoginGuard;
class CMainWindow;

class CConnectionThread : public CSocketThreadClass
{
public:
    // Connections waiting for their first message at once; beyond it the oldest is dropped.
    static constexpr size_t kMaxWaiting = 4096;
    // A login's text: what the login reads at most (no attachment comes before it).
    static constexpr size_t kMaxLoginText = 5120;

    // ip: the dotted IPv4 address to listen on (0.0.0.0: all of the host's); loginWaitMs: how long
    // a new connection may take to send its whole first message.
    CConnectionThread(std::string ip, uint16_t port, uint32_t loginWaitMs)
        : m_ip(std::move(ip)), m_port(port), m_loginWaitMs(loginWaitMs)
    {
    }
    ~CConnectionThread() override;

    bool ClassThreadProc() override;
    void SetMainWindow(CMainWindow* window) { m_window = window; }
    // Where a connection whose Login has arrived goes (KVBFacade::OnNewConnection); false when it
    // was not taken (the listener then closes it).
    struct SNewLogin
    {
        int fd = -1;
        std::string address;
        std::vector<char> bytes;
        std::string source;
        bool trusted = false;
        std::string name;
    };
    using LoginSink = std::function<bool(SNewLogin&)>;
    void SetLoginSink(LoginSink sink) { m_sink = std::move(sink); }
    // Connections taken off the listen queue, of them closed at once for their source's share.
    uint64_t Accepted() const { return m_accepted.load(); }
    uint64_t Refused() const { return m_refused.load(); }
    // Where a login's slot is taken, here, before it is handed on: a source over its share is
    // refused without costing the message loop anything.
    void SetGuard(CLoginGuard* guard) { m_guard = guard; }
    // True once the client port listens; false when it cannot be opened or nothing is known within
    // timeoutMs.
    bool WaitListening(uint32_t timeoutMs);
    // The system error that kept the client port from being opened (EADDRINUSE: another program
    // holds it); 0 while none did.
    int OpenError() const { return m_openError.load(); }

    // Where a client's first message ends: once the envelope reader can judge it (a whole message,
    // or one it refuses), all bytes so far go to the login.
    static CPendingConnections::SFrame LoginFramer(const std::string& bytes);

private:
    void HandOn(CPendingConnections::SEnded& ended);
    // Asks at accept, while the peer is surely there, whose the connection is.
    static bool AcceptFilter(int fd, const sockaddr_in& peer, void* self);
    struct SSource
    {
        std::string source;
        bool trusted = false;
        sockaddr_in peer{};
    };
    // The source's connection is over (closed here or refused): its share is given back.
    void Drop(const std::string& source);
    // The connection no longer waits for its first message.
    void Forget(const std::string& source, int fd);
    // Sources whose new connections took the place of their own oldest waiting ones: those go.
    void EvictOver(CPendingConnections& waiting, std::vector<CPendingConnections::SEnded>& ended);

    std::string m_ip;
    uint16_t m_port;
    uint32_t m_loginWaitMs;
    CMainWindow* m_window = nullptr;
    LoginSink m_sink;
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_refused{0};
    CLoginGuard* m_guard = nullptr;
    Event m_opened{true, false}; // set once the port listens or cannot be opened
    std::atomic<bool> m_listening{false};
    std::atomic<int> m_openError{0};
    // Each waiting connection's source, by descriptor (a descriptor's entry is replaced when the
    // number is accepted again, the entry's connection given back first); only the listener's
    // thread uses it.
    std::map<int, SSource> m_sources;
    // Each source's connections waiting for their first message, oldest first.
    std::map<std::string, std::deque<int>> m_waitingBySource;
    // Sources over their share by the connections just accepted, one entry each.
    std::vector<std::pair<std::string, bool>> m_over; // (source, trusted)
    std::set<int> m_evicted;                          // dropped here for their source's share
};
