// Brenmoor's link to Administrator's command port: introduction, GetReady, UpdateCaService,
// AdminWorkReq on session changes, and the 60 s module status stamp. Brenmoor cannot run without
// it: when the link cannot be made or breaks, the thread ends the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "BasicThreadClass.h"
#include "CoreSocket.h"
#include "Framing.h"

class CMS;
class CmsQueue;
class CMainWindow;
class CProductDatabase;

constexpr uint32_t HEARTBEAT_STAMP_PERIOD_MS = 60000;

class CHeartBeatThread : public CBasicThreadClass
{
public:
    CHeartBeatThread(CProductDatabase* db, CMS* cms, const char* cmsAddress);
    ~CHeartBeatThread() override;

    bool Start(const std::string& adminAddress, uint16_t adminPort);
    void SetMainWindow(CMainWindow* window) { m_window = window; }
    // How long Administrator may take over its AdminConnResp.
    void SetPeerTimeout(uint32_t ms) { m_peerTimeoutMs = ms; }

    bool ClassThreadProc() override;

    bool ConnectToAdmin(const std::string& address, uint16_t port);
    void ProcessAdminMessage(const std::string& text);
    void ProcessAdminWorkRsp(const std::string& text);
    void ProcessGetReady();
    void SendGetReadyResponse();
    void SendSyncActiveServices();
    void ProcessUpdateCaService(int32_t serviceId);
    void UpdateModuleStatus();

    const std::string& AdminVersion() const { return m_adminVersion; }
    // True once the thread ended the program because Administrator could not be reached or went
    // away: a failure, not a stop.
    bool AdminLost() const { return m_bAdminLost.load(); }

private:
    void SendCms(const char* token, const char* thread, const void* payload, int32_t size);
    void EndProgram();

    CProductDatabase* m_db;
    CMS* m_cms;
    char m_address[50] = {};
    char m_domain[16] = {}, m_program[16] = {}, m_thread[16] = {}, m_instance[6] = {};
    CmsQueue* m_queue = nullptr;
    CCoreSocket m_socket;
    uint64_t m_nextStamp;
    std::string m_adminAddress;
    uint16_t m_adminPort = 0;
    std::string m_adminVersion;
    CMainWindow* m_window = nullptr;
    uint32_t m_peerTimeoutMs = 30000;
    CNulFramer m_framer;
    std::atomic<bool> m_bAdminLost{false};
};
