// One client's login: its first message must be a Login, checked against the database; on
// success the facade turns the connection into a session. The listener starts a login only once
// the first message is whole; the login pool's threads run it (its own thread is never started:
// its stop event only ends the socket's waits), so a slow password check holds up neither other
// logins nor the listener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Framing.h"
#include "SocketThreadClass.h"

class CEventSummary;
class CLoginGuard;
class CLoginWaits;
class CMainWindow;
class CProductDatabase;
class SXPMessage;

constexpr size_t LOGIN_MAX_NAME = 20;

class CLoginThread : public CSocketThreadClass
{
public:
    CLoginThread(int socket, CProductDatabase* db, std::string address, uint32_t timeoutMs);
    ~CLoginThread() override;

    void SetMainWindow(CMainWindow* window) { m_window = window; }
    // The bytes the listener received before the login began (the Login and what followed it).
    void Prime(const std::vector<char>& received) { m_reader.Prime(received); }
    // Counts failures per source and account and says how long a failed login's answer waits.
    // The login holds one of its slots from the start until SlotHeld says otherwise.
    void SetGuard(CLoginGuard* guard) { m_guard = guard; }
    // Who asks: the local user the peer runs as, or the remote address (see LoginSource); trusted
    // for the system's own user and root.
    void SetSource(std::string source, bool trusted)
    {
        m_source = std::move(source);
        m_trusted = trusted;
    }
    const std::string& Source() const { return m_source; }
    bool Trusted() const { return m_trusted; }
    bool SlotHeld() const { return m_slotHeld; }
    // Where a failed login's answer waits (no thread of its own waits with it).
    void SetWaits(CLoginWaits* waits) { m_waits = waits; }
    // The connection went on to the waits for its answer: they give it back to the guard.
    bool HandedOn() const { return m_handedOn; }
    // Where the events a client can repeat at will go (else straight to the database).
    void SetEvents(CEventSummary* events) { m_events = events; }
    const std::string& Address() const { return m_address; }

    // Runs ProcessLogin (the pool calls ProcessLogin itself).
    bool ClassThreadProc() override;

    bool ProcessLogin();
    bool ParseLogin(const std::string& text);
    int32_t ValidateLogin(SXPMessage& message);
    int32_t Authenticate(const std::string& loginName, const std::string& password);
    bool SendLoginResponse(SXPMessage& message);

    int32_t AccountId() const { return m_accountId; }
    const std::string& AccountType() const { return m_accountType; }

private:
    // kind: empty for an event written in full whatever comes before it.
    void NewEvent(const std::string& text, int32_t type, const char* kind = "");
    // The refusal's answer after its wait, which holds no login slot and no thread.
    void AnswerLater(SXPMessage& message, uint32_t waitMs);
    std::string ResponseText(SXPMessage& message);
    // The client has closed its end or the connection failed: nothing it asked for is owed.
    bool ClientGone() const;

    CProductDatabase* m_db;
    std::string m_address;
    std::string m_source;
    bool m_trusted = false;
    bool m_gone = false; // the client left before its check
    uint32_t m_timeoutMs;
    CMainWindow* m_window = nullptr;
    CLoginGuard* m_guard = nullptr;
    CLoginWaits* m_waits = nullptr;
    bool m_slotHeld = true;
    bool m_handedOn = false;
    CEventSummary* m_events = nullptr;
    std::string m_loginName;   // as the guard counts it
    uint32_t m_heldBackMs = 0; // refused unchecked: the pair's wait still to run
    // Nothing but a Login comes before the login: no attachment is taken.
    CEnvelopeReader m_reader{5120, 0};
    int32_t m_accountId = -1;
    bool m_badCredentials = false; // the refusal was for the name or password
    bool m_bClaimed = false;       // this login holds its service account's claim
    int32_t m_claimedAccount = -1; // kept apart: a refusal after the claim clears m_accountId
    std::string m_accountType;
};
