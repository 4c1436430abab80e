// CAdminListenerThread: the command port. It accepts each connection, reads the peer's
// introduction and hands the connection on: Corvane's and Brenmoor's links to the synchronisation
// thread, a remote administration client to a session thread of its own (one at a time).
#pragma once

#include "AdminClientThread.h"
#include "SocketThreadClass.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include <netinet/in.h>
#include <vector>

#include "PeerUser.h"

class CTarvexCtrlThread;

class CAdminListenerThread : public CSocketThreadClass
{
public:
    static constexpr uint32_t kAcceptMs = 2000;
    static constexpr size_t kMaxIntroduction = 1024;
    // Connections waiting for their introduction at once; beyond it the oldest is dropped.
    static constexpr size_t kMaxWaiting = 4096;

    enum EPeer
    {
        PEER_NONE, // not an introduction, or another client type
        PEER_CV,
        PEER_BN,
        PEER_ADMIN_CLIENT,
    };
    // What the command port does with a new connection, before it reads a byte of it.
    enum EAdmission
    {
        ADMIT,
        REFUSE_OTHER_USER,    // a local process of another user than this system's or root
        REFUSE_OWNER_UNKNOWN, // a local process whose user cannot be told (it may have reset at once)
        REFUSE_HOST_NOT_NAMED // a remote host that the configuration names for neither Corvane nor Brenmoor
    };
    // The rule: a local peer must run as this system's user or as root; a remote one must come
    // from one of remoteHosts.
    static EAdmission Admission(EPeerOwner owner, uid_t peerUid, uid_t ownUid, const in_addr& peer,
                                const std::vector<in_addr>& remoteHosts);

    // The peer an introduction text names; clientType is what it said (for the log).
    static EPeer ParseIntroduction(const std::string& text, std::string& clientType);

    CAdminListenerThread(const std::string& address, int port, CTarvexCtrlThread& syncThread,
                         CAdminClientThread::Parser parser = nullptr);
    ~CAdminListenerThread() override;

    bool ClassThreadProc() override;
    // Hands on one introduced connection (with the bytes that followed the introduction).
    void Handshake(int fd, const std::string& introduction, std::string pending);
    // Stops and deletes the current session, if any.
    void DropClient();
    // Asks the current session to end and returns at once; the listener deletes it. For the window
    // thread, which must never wait on a session thread that may be waiting on it.
    void RequestDropClient();
    // Called on the listener thread each time a remote administration session starts; it must
    // only post (the window opens its dialog on its own thread).
    // Set by the window thread, called by this listener: both under m_sessionStartedLock.
    void SetSessionStarted(std::function<void()> notify)
    {
        std::lock_guard lock(m_sessionStartedLock);
        m_sessionStarted = std::move(notify);
    }
    // The remote hosts whose connections the port takes (Corvane's and Brenmoor's, as configured).
    // Set before the start.
    void SetRemoteHosts(std::vector<in_addr> hosts) { m_remoteHosts = std::move(hosts); }

    // The bound port once listening (also for port 0), waiting up to timeoutMs; 0 when the
    // listener failed or the time ran out.
    int WaitListening(uint32_t timeoutMs);
    // The system error that kept the port from being opened (EADDRINUSE: another program holds it).
    int OpenError() const { return m_openError.load(); }

private:
    void StopSession(std::unique_ptr<CAdminClientThread>& session);
    // Admission of each new connection; a refusal is logged.
    static bool AcceptFilter(int fd, const sockaddr_in& peer, void* self);

    std::string m_address;
    int m_port;
    CTarvexCtrlThread& m_syncThread;
    CAdminClientThread::Parser m_parser;
    std::vector<in_addr> m_remoteHosts;
    std::mutex m_sessionLock;
    std::unique_ptr<CAdminClientThread> m_session;
    std::atomic<int> m_boundPort{0};
    std::atomic<int> m_openError{0};
    std::mutex m_sessionStartedLock;
    std::function<void()> m_sessionStarted;
    std::atomic<bool> m_dropRequested{false};
    Event m_listening{true, false};
};
