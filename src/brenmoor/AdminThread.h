// A remote administration client's session: its admin:Command messages go to Administrator's
// command port as bare documents, Administrator's answers come back inside an envelope.
#pragma once

#include <cstdint>
#include <string>

#include "Framing.h"
#include "SessionThread.h"

class SXPMessage;

// The client's answer when Administrator cannot be reached.
constexpr const char* ADMIN_REFUSAL_TEXT =
    "<Sonavex-Envelope><Kestrom-Message><OpenSessionResponse><Fault><faultcode>-1</faultcode><faultstring>"
    "Connection to Admin Server failed</faultstring></Fault></OpenSessionResponse></Kestrom-Message>"
    "</Sonavex-Envelope>";

class CAdminThread : public CSessionThread
{
public:
    CAdminThread(int clientSocket, std::string sessionKey, CProductDatabase* db, int32_t sessionIndex);
    ~CAdminThread() override;

    bool ClassThreadProc() override;
    bool OpenSession() override { return Connect(); }
    bool Connect() override;
    bool Reconfigure() override { return true; }
    void GetSessionInfo(std::string& out) override;

    int ReadClientCommand();
    bool ProcessClientCommand(const std::string& text);
    bool ProcessSendingCommand(SXPMessage& message);
    int ForwardCommandResponse();

    const std::string& AdminVersion() const { return m_adminVersion; }

private:
    int32_t m_sessionIndex;
    std::string m_adminVersion;
    CEnvelopeReader m_clientReader;
    CNulFramer m_adminFramer;
    bool m_clientStalled = false; // a write to the client did not go out within its limit
    // Why the last client message was not passed on, when the client is to be told.
    std::string m_refusal;

    // Writes an answer to the client; false (and the session is to end) when it does not go out.
    bool Answer(const std::string& text);
};
