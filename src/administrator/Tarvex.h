// CTarvexInterface: Administrator's UDP control link to the Tarvex. One request datagram (an
// IPC_MSG_t header and a body) per message, addressed to one of the unit's modules; the reply comes
// back as a header datagram and a body datagram on the local reply port registered with the unit.
#pragma once

#include "IpcMsg.h"
#include "StatusCodes.h"
#include "UDPSocket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct TarvexMessage
{
    uint32_t id;
    const char* name;
    const char* module;
};

namespace TarvexMsg
{
constexpr TarvexMessage CMDX_CTRL_REG_RSP_CONDUIT{2, "CMDX_CTRL_REG_RSP_CONDUIT_ID", "cmdx.x"};
constexpr TarvexMessage CMTX_CTRL_STATUS{0, "CMTX_CTRL_STATUS_ID", "cmtx.x"};
constexpr TarvexMessage CMTX_CTRL_USE_DEFAULT_CFG{1, "CMTX_CTRL_USE_DEFAULT_CFG_ID", "cmtx.x"};
constexpr TarvexMessage CMTX_CTRL_USE_SAVED_CFG{2, "CMTX_CTRL_USE_SAVED_CFG_ID", "cmtx.x"};
constexpr TarvexMessage CMTX_CTRL_SAVE_CFG{4, "CMTX_CTRL_SAVE_CFG_ID", "cmtx.x"};
constexpr TarvexMessage SISTX_GET_STATION_INFO{0, "SISTX_GET_STATION_INFO_ID", "sistx.x"};
constexpr TarvexMessage L2SMXTX_CTRL_STATUS{4, "L2SMXTX_CTRL_STATUS_ID", "l2smxtx.x"};
constexpr TarvexMessage L2SMXTX_CTRL_SET_BIT_RATE_CFG{3, "L2SMXTX_CTRL_SET_BIT_RATE_CFG_ID", "l2smxtx.x"};
constexpr TarvexMessage L2SMXTX_CTRL_SET_BUFFER{8, "L2SMXTX_CTRL_SET_BUFFER_ID", "l2smxtx.x"};
constexpr TarvexMessage VERX_CTRL_VERSION{0, "VERX_CTRL_VERSION_ID", "verx.x"};
constexpr TarvexMessage SUITX_CTRL_STATUS{3, "SUITX_CTRL_STATUS_ID", "suitx.x"};
constexpr TarvexMessage SYSMSG_CTRL_SHUTDOWN{0x80000001u, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x"};
constexpr TarvexMessage BWAMTX_CTRL_UI_STATUS_CFG{2, "BWAMTX_CTRL_UI_STATUS_CFG_ID", "bwamtx.x"};
constexpr TarvexMessage BWAMTX_CTRL_UI_BW_CFG{0, "BWAMTX_CTRL_UI_BW_CFG_ID", "bwamtx.x"};
constexpr TarvexMessage BWAMTX_CTRL_UI_BW_ACK{1, "BWAMTX_CTRL_UI_BW_ACK_ID", "bwamtx.x"};
constexpr TarvexMessage SISTX_GET_STATION_SERV_INFO{6, "SISTX_GET_STATION_SERV_INFO_ID", "sistx.x"};
constexpr TarvexMessage SISTX_SET_STATION_ALL_SERV_INFO{8, "SISTX_SET_STATION_ALL_SERV_INFO_ID", "sistx.x"};
} // namespace TarvexMsg

enum TarvexPlatform : int32_t
{
    PLAT_NULL = 0,
    PLAT_G3_EXCITER = 1,
    PLAT_G2_EXCITER = 2,
    PLAT_G1_TARVEX = 3
};

struct CTarvexVersion
{
    int major = 9;
    int minor = 9;
    int revision = 9;
    bool IsUnknown() const { return major == 9 && minor == 9 && revision == 9; }
    bool IsZero() const { return major == 0 && minor == 0 && revision == 0; }
};

class CTarvexInterface
{
public:
    static constexpr uint32_t kMaxReplyBody = 0x20000;
    static constexpr uint32_t kDefaultReplyTimeoutMs = 2000;

    CTarvexInterface();
    ~CTarvexInterface();
    CTarvexInterface(const CTarvexInterface&) = delete;
    CTarvexInterface& operator=(const CTarvexInterface&) = delete;

    // 0 when the link is up (registration answered), else a negative status. xPort 0 binds any
    // free port; the port actually bound is what the unit is told.
    HRESULT Connect(const char* ip, int ctrlPort, int xPort);
    HRESULT Disconnect();
    // One exchange under the exchange lock: drain, send, header and body of the reply. The reply
    // body's length must equal expectedLength and its first word must not be 2.
    bool Transact(const IPC_MSG_t& request, const std::vector<uint8_t>& body, IPC_MSG_t& reply,
                  std::vector<uint8_t>& replyBody, uint32_t expectedLength);

    bool IsLinkUp() const { return m_bLinkUp.load(); }
    CTarvexVersion GetUnitVersion() const;
    int32_t GetPlatform() const;
    uint16_t GetReplyPort() const;
    std::string GetLocalAddress() const;
    void SetReplyTimeoutMs(uint32_t ms) { m_replyTimeoutMs.store(ms); }

    // Configuration, status and version messages.
    HRESULT GetConfigStatus(std::string& xml);
    HRESULT UseDefaultConfig(int number);
    HRESULT UseSavedConfig(int number);
    HRESULT SaveConfig();
    HRESULT GetStationInfo(std::string& xml);
    HRESULT GetL2Status(std::string& xml);
    HRESULT SetBitRateConfig(const std::string& channelsXml);
    HRESULT SetL2Buffer(const std::string& protocol);
    HRESULT GetVersion(std::string& xml);
    HRESULT GetSystemStatus(std::string& xml);
    HRESULT Shutdown(int mode);

    // Bandwidth-manager and service-information messages.
    HRESULT GetBandwidthStatus(std::string& xml);
    HRESULT SetBandwidthConfig(const std::string& channelsXml);
    HRESULT GetBandwidthAck(int& ack);
    HRESULT GetServiceInfo(std::string& xml);
    HRESULT SetAllServiceInfo(const std::string& servicesXml);

    // A descriptor that becomes readable once the program is asked to stop (an Event's): from then
    // on no exchange waits for the unit's reply. -1: none.
    void SetStopFd(int fd) { m_stopFd = fd; }

    static void GetTimeOfDay(uint32_t& seconds, uint32_t& microseconds);
    // "Sat Dec 12 18:36:29 2026\n" for the seconds, in local time.
    static std::string TimeText(uint32_t seconds);

private:
    // Link check, header, Transact; the reply body on success.
    HRESULT Exchange(const TarvexMessage& msg, const std::vector<uint8_t>& body, uint32_t replyLength,
                     std::vector<uint8_t>& reply);
    // Receives one datagram from the unit's address within the time; other senders are dropped.
    // Returns the datagram's full length, 0 on time-out, -1 on error (errno kept in err).
    int ReceiveFromUnit(std::vector<uint8_t>& buffer, uint32_t timeoutMs, int& err);
    void DrainReplies();
    // Takes the platform id of a configuration status; false (and the link closed) when refused.
    bool TakePlatform(uint32_t platformId);
    bool IsOlderServiceUnit() const;
    void CloseSockets();

    CUDPSocket m_requestSocket;
    CUDPSocket m_replySocket;
    std::atomic<bool> m_bLinkUp{false};
    std::atomic<uint32_t> m_replyTimeoutMs{kDefaultReplyTimeoutMs};
    std::atomic<int> m_stopFd{-1};
    char m_hostName[16] = {};
    uint32_t m_unitAddress = 0;     // network order; replies from elsewhere are not taken
    mutable std::mutex m_stateLock; // version, platform, local address
    std::string m_localAddress;
    CTarvexVersion m_version;
    int32_t m_platform = PLAT_NULL;
    std::mutex m_exchangeLock;
};
