// Base of every session thread of the broker: a client socket (the base's m_coreSocket), an
// upstream socket (Corvane or Administrator), the session key and the bookkeeping rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SocketThreadClass.h"

class CMainWindow;
class CProductDatabase;

class CSessionThread : public CSocketThreadClass
{
public:
    // clientSocket: the connected client, or -1/0 for a session without one.
    CSessionThread(int clientSocket, std::string sessionKey, CProductDatabase* db);
    // Closes what is still open; subclasses join their thread before their members go.
    ~CSessionThread() override;

    virtual bool OpenSession() = 0;
    virtual bool Connect() = 0;
    virtual bool Reconfigure() = 0;
    virtual void GetSessionInfo(std::string& out) = 0;

    // Stores the upstream address and starts the thread.
    bool StartSession(const std::string& address, uint16_t port);
    void AttachSocket(int socket, const std::string& sessionKey, CProductDatabase* db);

    bool InsertSessionRow(int32_t accountId);
    bool UpdateSessionSeqNo();
    bool CloseSessionRow();
    bool AddModuleEvent(const std::string& text, int32_t eventType = 0, int32_t eventLevel = 0);

    void SetMainWindow(CMainWindow* window) { m_window = window; }
    // The client's address: what session rows, events and the session list record.
    void SetClientAddress(std::string address) { m_clientAddress = std::move(address); }
    // Client bytes that arrived behind the login, handed on with the socket.
    void SetPendingBytes(std::vector<char> bytes) { m_pending = std::move(bytes); }
    // How long the client and the upstream peer may take over an awaited message.
    void SetPeerTimeout(uint32_t ms) { m_peerTimeoutMs = ms; }

    const std::string& GetSessionKey() const { return m_sessionKey; }
    const std::string& GetSessionType() const { return m_sessionType; }
    Event* ReconfigureEvent() { return m_reconfigureEvent.get(); }
    Event* ReconfiguredEvent() { return m_reconfiguredEvent.get(); }
    // Asks the session to reconfigure; the number identifies this request.
    uint64_t RequestReconfigure();
    // True once the session finished request asked (or a later one) within timeoutMs. A session
    // that finishes an older, timed-out request meanwhile does not count.
    bool WaitReconfigured(uint64_t asked, uint32_t timeoutMs);
    bool IsRunning() const { return m_bRunning.load(); }

    // The program-wide sequence counter of reconfigurations.
    static int32_t NextSequenceNumber();

protected:
    // Posts WM_BN_SESSION_CLOSE with a copy of the key.
    void PostSessionClose();
    void PostUpdateSessions();
    // Local time as "%c" text.
    static std::string TimeText();

    CCoreSocket m_upstream;
    std::string m_sessionKey;
    CProductDatabase* m_db;
    CMainWindow* m_window = nullptr;
    std::string m_upstreamAddress;
    std::string m_clientAddress;
    uint16_t m_upstreamPort = 0;
    std::string m_sessionType;
    std::string m_startTime;
    std::unique_ptr<Event> m_reconfigureEvent;
    std::unique_ptr<Event> m_reconfiguredEvent;
    // Session side: the request being served, then reporting it done.
    uint64_t ReconfigureAsked() const { return m_reconfigAsked.load(); }
    void ReconfigureDone(uint64_t asked);
    std::atomic<uint64_t> m_reconfigAsked{0};
    std::atomic<uint64_t> m_reconfigDone{0};
    std::atomic<bool> m_bRunning{false};
    std::vector<char> m_pending;
    uint32_t m_peerTimeoutMs = 30000;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from fresh random bytes (version 4).
std::string NewSessionKey();
// IPv4 address text and port into a socket address; false for a text that is not one.
bool MakeSocketAddress(const std::string& ip, uint16_t port, struct sockaddr_in& address);
// Writes the text and its terminating NUL.
bool WriteDocument(CCoreSocket& socket, const std::string& text);
