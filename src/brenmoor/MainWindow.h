// The message loop that stands in for Brenmoor's main dialog: every facade handler runs on the
// thread that calls Run, one message at a time. Worker threads reach it by SendMessage (waits for
// the handler) or PostMessage (queued); texts travel by value, so a posted key stays valid after
// its sender is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_BN_NEWCONNECT = WM_USER + 111;      // 1135
constexpr uint32_t WM_BN_NEWSESSION = WM_USER + 112;      // 1136
constexpr uint32_t WM_BN_SESSION_CLOSE = WM_USER + 114;   // 1138
constexpr uint32_t WM_BN_UPDATESESSIONS = WM_USER + 116;  // 1140
constexpr uint32_t WM_BN_DATAPIPE_UPDATE = WM_USER + 118; // 1142
constexpr uint32_t WM_BN_ADMIN_GETREADY = WM_USER + 119;  // 1143
constexpr uint32_t WM_BN_NEWEVENT = WM_USER + 120;        // 1144
// A login claims its service account (lParam) before it answers: 1 claimed, 0 held by another
// session or login. A login that then fails gives the claim back.
constexpr uint32_t WM_BN_CLAIM_ACCOUNT = WM_USER + 122;   // 1146
constexpr uint32_t WM_BN_RELEASE_ACCOUNT = WM_USER + 123; // 1147

struct SWindowMessage
{
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::string text;        // session key, data-pipe key, event text, client address
    std::vector<char> bytes; // client bytes received behind the login
    void* pointer = nullptr; // an object of the sender's (only with SendMessage)
};

class CMainWindow
{
public:
    using WindowProc = std::function<intptr_t(SWindowMessage&)>;

    explicit CMainWindow(WindowProc proc) : m_proc(std::move(proc)) {}
    ~CMainWindow();
    CMainWindow(const CMainWindow&) = delete;
    CMainWindow& operator=(const CMainWindow&) = delete;

    // Runs the handler on the loop's thread and returns its result; called on that thread it runs
    // at once. -1 when the loop has ended (the handler did not run).
    intptr_t SendMessage(SWindowMessage message);
    // False when the loop has ended.
    bool PostMessage(SWindowMessage message);
    void PostQuit();
    bool QuitPosted();
    // For the loop's own thread before it waits for worker threads to end: a worker waiting in
    // SendMessage would wait for the loop that waits for it. Waiting and later sends get -1;
    // posts are still queued.
    void RefuseSends();

    // Handles messages until PostQuit; messages still queued then are dropped.
    int Run();
    // Handles queued messages until none is left (without waiting), on the calling thread.
    void Drain();

    // For a loop driven by a window toolkit's own: wake is called, from any thread and without the
    // lock held, whenever a message is queued or quit is posted; the toolkit's loop then calls
    // Pump on its thread. Set before any other thread can post.
    void SetWake(std::function<void()> wake) { m_wake = std::move(wake); }
    // Handles the queued messages on the calling thread, which becomes the loop's thread; false
    // once quit was posted (the loop has then ended, as Run ends).
    bool Pump();
    bool IsLoopThread() const { return std::this_thread::get_id() == m_loopThread.load(); }

private:
    struct SItem
    {
        SWindowMessage message;
        bool sent = false;
        bool done = false;
        intptr_t result = 0;
    };

    // Runs the handler with the lock released; a sent item gets its result, a posted one is freed.
    void Dispatch(SItem* item, std::unique_lock<std::mutex>& lock);

    void Wake()
    {
        if (m_wake)
            m_wake();
    }

    WindowProc m_proc;
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SItem*> m_queue;
    bool m_quit = false;
    bool m_ended = false;
    bool m_refuseSends = false;
    std::atomic<std::thread::id> m_loopThread{};
};
