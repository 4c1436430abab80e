// Module events that an unauthenticated peer can cause at will (a connection, a failed login) are
// summarised in the event table as the log summarises repeated records: the first event of a kind
// from an address is written in full while the kind's budget of full rows for the period lasts;
// the rest of that kind is counted, and at most once a period one row tells how many there were
// (and from how many addresses) and gives the last in full. A kind so adds at most its budget
// and one summary row in any period (any window of that length, not only the clock's seconds),
// however many addresses or users the flood comes from.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

class CEventSummary
{
public:
    // Writes one row (text of at most 100 bytes, event type).
    using Writer = std::function<void(const std::string& text, int32_t type)>;
    struct SLimits
    {
        uint64_t periodMs = 1000;    // a kind's summary comes at most this often
        uint64_t quietMs = 60000;    // an address quiet this long in a kind is written in full again
        size_t maxAddresses = 65536; // (kind, address) pairs remembered; beyond, events are counted
        size_t fullPerPeriod = 3;    // rows of a kind written in full a period, whatever their addresses
    };

    explicit CEventSummary(Writer writer);
    CEventSummary(Writer writer, SLimits limits);
    // Writes what is still counted.
    ~CEventSummary();
    CEventSummary(const CEventSummary&) = delete;
    CEventSummary& operator=(const CEventSummary&) = delete;

    // kind: what makes two events alike; text: the event in full.
    void Add(const std::string& kind, const std::string& address, const std::string& text, int32_t type);
    // Writes the summaries still counted at once (as at the end of their periods).
    void Flush();

    // The summary row's text (cut to 100 bytes).
    static std::string SummaryText(uint64_t count, size_t addresses, uint64_t ms, const std::string& last);

private:
    struct SKind
    {
        uint64_t periodStart = 0;
        uint64_t periodEnd = 0; // 0: quiet
        uint64_t count = 0;
        std::set<std::string> addresses;
        std::string last;
        int32_t type = 0;
        std::deque<uint64_t> fullTimes; // the last full rows' times, at most the budget of them
    };
    struct SRow
    {
        std::string text;
        int32_t type;
    };
    void Run();
    // Rows due by now (all of them when flushing).
    void CollectDue(uint64_t now, bool all, std::vector<SRow>& rows);
    void Forget(uint64_t now);

    Writer m_writer;
    SLimits m_limits;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<std::string, SKind> m_kinds;
    std::map<std::pair<std::string, std::string>, uint64_t> m_seen; // (kind, address) -> last event
    uint64_t m_lastForget = 0;
    bool m_stop = false;
    std::mutex m_writeLock; // rows go out in the order they were decided
    std::thread m_thread;
};
