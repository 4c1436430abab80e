// Corvane's client of Administrator's command port: introduces itself, then carries out the
// configuration, readiness and rescaling commands Administrator sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <netinet/in.h>

#include "Event.h"
#include "SocketThreadClass.h"

// What the control thread drives: the application's forwarders to the mux thread, and the window's
// notice that the link failed.
class IControlTarget
{
public:
    virtual ~IControlTarget() = default;
    virtual void SetConfiguration(const std::string& text) = 0;
    virtual void RequestReconfig() = 0;
    virtual bool WaitReadyToReconfig() = 0;
    virtual void RescaleChannel(int channel) = 0;
    virtual void OnAdminCommFailed() = 0;
};

class ControlThread : public CSocketThreadClass
{
public:
    static constexpr char kRequest[] = "<AdminConnReq clientType=\"CV\"/>";
    static constexpr char kAnswer[] = "<AdminConnResp><Version>2.0</Version></AdminConnResp>";
    static constexpr char kReady[] = "<CvStatus>Ready</CvStatus>";
    // IsReady when the mux thread could not be brought to a reconfiguration point.
    static constexpr char kNotReady[] = "<CvStatus>NotReady</CvStatus>";
    static constexpr int kReadSize = 8192;
    // A configuration document is the largest message; anything longer without its NUL is not one.
    static constexpr size_t kMaxMessage = 4 * 1024 * 1024;
    static constexpr uint32_t kRetryMs = 500;
    static constexpr uint32_t kMaxRetryMs = 30000;
    static constexpr uint32_t kHandshakeMs = 10000;

    ControlThread(const sockaddr_in& administrator, IControlTarget& target);
    ~ControlThread() override;

    bool ClassThreadProc() override;
    // Set by each KvbConfig; start-up waits on it.
    Event& ConfigurationReceived() { return m_configReceived; }
    std::string LastConfiguration() const;

    void ConnectToAdministrator();
    void ProcessAdminCommand(const std::string& message);

private:
    // Next NUL-ended message, waiting for more bytes as needed; throws like the socket calls, and
    // 11 when a message passes the bound.
    std::string NextMessage();
    void WriteReady();

    sockaddr_in m_address;
    IControlTarget& m_target;
    Event m_configReceived{false, false};
    mutable std::mutex m_configLock;
    std::string m_configuration;
    std::string m_pending;
};
