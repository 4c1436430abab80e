// CTarvexCtrlThread: the synchronisation thread. It owns the command-port links of Corvane and
// Brenmoor, sends Corvane its configuration whenever it connects, runs a synchronisation on
// request and pushes the active services to the Tarvex when Brenmoor asks.
#pragma once

#include "AdminCore.h"
#include "BasicThreadClass.h"
#include "CommandLink.h"
#include "Event.h"

#include <condition_variable>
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

    // A synchronisation its requester waits for: the generation to wait on (0 when the thread does
    // not take messages). Only a synchronisation that starts after the request completes it, so a
    // waiter is never woken by one that was already running, nor robbed by another waiter.
    uint64_t RequestSynchronize();
    // True once that generation's synchronisation ended within timeoutMs (or stop was set: false),
    // with the status text it ended with and, when it failed, why (reason may be null).
    bool WaitSynchronized(uint64_t generation, uint32_t timeoutMs, Event* stop, std::string& status,
                          std::string* reason = nullptr);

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
    bool ReadAnswer(CCommandLink& link, const char* command, std::string* answer = nullptr);
    // Takes what a link already holds: late answers are dropped, Brenmoor's requests kept.
    void DropStale(CCommandLink& link);
    void SetStatusText(const char* text);
    // Ends a synchronisation step as failed: the status text and, for the log, why.
    bool FailSync(const char* status, std::string reason);
    Event* StopEvent() { return m_hStopThreadEvent.get(); }

    CAdminCore m_core;
    CCommandLink m_cvLink{"CV"};
    CCommandLink m_bnLink{"BN"};
    mutable std::mutex m_statusLock;
    std::string m_statusText;
    std::string m_configText;
    std::string m_syncFailure; // why the running synchronisation failed; synchronisation thread only
    Event m_syncReady{false, false};
    std::mutex m_queueLock;
    std::deque<ThreadMessage> m_queue;
    Event m_queueEvent{false, false};
    std::atomic<bool> m_bAccepting{false};
    uint64_t SyncGenerationStarting();
    void SyncGenerationEnded(uint64_t generation);
    std::mutex m_syncGenLock;
    std::condition_variable m_syncGenDone;
    uint64_t m_syncRequested = 0;
    uint64_t m_syncCompleted = 0;
    std::string m_syncCompletedStatus;
    std::string m_syncCompletedReason;
    // Brenmoor's requests that arrived while a synchronisation waited for its GetReady answer.
    std::vector<std::string> m_deferred;
};
