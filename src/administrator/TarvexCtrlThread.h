// CTarvexCtrlThread: the synchronisation thread. It owns the command-port links of Corvane and
// Brenmoor, sends Corvane its configuration whenever it connects, runs a synchronisation on
// request and pushes the active services to the Tarvex when Brenmoor asks.
#pragma once

#include "AdminCore.h"
#include "BasicThreadClass.h"
#include "CommandLink.h"
#include "Event.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ADMIN_CV_CONNECT = 1024;
constexpr uint32_t WM_ADMIN_BN_CONNECT = 1025;
constexpr uint32_t WM_ADMIN_SYNCHRONIZE = 1026;

// Corvane compares the whole answer: no whitespace around it.
constexpr const char* kAdminConnResp = "<AdminConnResp><Version>2.0</Version></AdminConnResp>";

class CTarvexCtrlThread : public CBasicThreadClass
{
public:
    CTarvexCtrlThread();
    ~CTarvexCtrlThread() override;

    CAdminCore& Core() { return m_core; }

    // True when queued for the running thread. For the connect messages lParam is the accepted
    // socket, which the thread then owns; pending holds bytes already read after the introduction.
    bool PostThreadMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                           std::string pending = std::string());

    bool ClassThreadProc() override;

    bool PreFetchCVConfig();
    bool ReconfigCV();
    bool PrepareKVB();
    bool SendRescaleChannel(int channel);
    bool SendSyncConfiguration(const std::string& configuration);
    bool SendUpdateCaService(const std::string& text);
    // Consumes the signal when set.
    bool IsSyncReady() { return m_syncReady.Wait(0); }
    Event& SyncReadyEvent() { return m_syncReady; }
    std::string GetStatusText() const;

    void Synchronize();
    bool RestartTarvex();
    int ReScale(const std::string& tarvexStatus, const CChannelMap& map, bool dynamic, int phase);

    // Rounds of apply-and-check a synchronisation tries before it gives up.
    static constexpr int kMaxApplyRounds = 8;

private:
    struct ThreadMessage
    {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        std::string pending;
    };

    void ProcessThreadMessage(const ThreadMessage& msg);
    void OnCVConnect(int fd, std::string pending);
    void OnBNConnect(int fd, std::string pending);
    void ServeBrenmoorLink();
    void HandleBrenmoorMessage(const std::string& text);
    // Waits for the answer to a GetReady or IsReady, within the peer time limit.
    bool ReadAnswer(CCommandLink& link, const char* command);
    // Takes what a link already holds: late answers are dropped, Brenmoor's requests kept.
    void DropStale(CCommandLink& link);
    void SetStatusText(const char* text);
    Event* StopEvent() { return m_hStopThreadEvent.get(); }

    CAdminCore m_core;
    CCommandLink m_cvLink{"CV"};
    CCommandLink m_bnLink{"BN"};
    mutable std::mutex m_statusLock;
    std::string m_statusText;
    std::string m_configText;
    Event m_syncReady{false, false};
    std::mutex m_queueLock;
    std::deque<ThreadMessage> m_queue;
    Event m_queueEvent{false, false};
    std::atomic<bool> m_bAccepting{false};
    // Brenmoor's requests that arrived while a synchronisation waited for its GetReady answer.
    std::vector<std::string> m_deferred;
};
