// Login events a peer repeats at will: a budget of rows in full per kind and period, then counts.
#include "EventSummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
struct SRows
{
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<int32_t> types;
    CEventSummary::Writer Writer()
    {
        return [this](const std::string& text, int32_t type)
        {
            std::lock_guard<std::mutex> guard(lock);
            texts.push_back(text);
            types.push_back(type);
        };
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(lock);
        return texts;
    }
};
} // namespace

TEST(EventSummary, ABudgetInFullThenOneCountPerKindAndPeriod)
{
    SRows rows;
    CEventSummary::SLimits limits;
    limits.periodMs = 300;
    // Counts of the summary rows of a kind, found by the last event's text.
    auto counted = [&rows](const std::string& kindText)
    {
        uint64_t total = 0;
        size_t summaries = 0;
        for (const std::string& t : rows.Texts())
            if (t.find(" more in ") != std::string::npos && t.find(kindText) != std::string::npos)
            {
                total += std::stoull(t);
                ++summaries;
            }
        return std::make_pair(total, summaries);
    };
    const auto started = std::chrono::steady_clock::now();
    {
        CEventSummary events(rows.Writer(), limits);
        // A flood: 50 addresses, each failing 20 times, two kinds of event per attempt.
        for (int round = 0; round < 20; ++round)
            for (int a = 0; a < 50; ++a)
            {
                const std::string address = "10.0.0." + std::to_string(a);
                events.Add("connection", address, "New connection from " + address, 0);
                events.Add("failed", address, "Failed login: x" + std::to_string(round) + " from " + address,
                           1);
            }
        const auto texts = rows.Texts();
        // The first addresses' first events of each kind are written in full, at once, up to the
        // kind's budget for the period, whatever the number of addresses: at most 3 of each kind
        // within the period, plus the budgets of the periods the loop may have spanned.
        ASSERT_GE(texts.size(), 6u);
        EXPECT_EQ(texts[0], "New connection from 10.0.0.0");
        EXPECT_EQ(texts[1], "Failed login: x0 from 10.0.0.0");
        EXPECT_EQ(rows.types[1], 1);
        const auto loopPeriods =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count() /
                limits.periodMs +
            1;
        auto full = [&rows](const char* prefix)
        {
            const auto all = rows.Texts();
            return static_cast<uint64_t>(std::count_if(
                all.begin(), all.end(), [prefix](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
        };
        EXPECT_LE(full("Failed login"), limits.fullPerPeriod * loopPeriods);
        EXPECT_LE(full("New connection"), limits.fullPerPeriod * loopPeriods);
        // The rest is counted, all of it, in summary rows that come once a period at most.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((counted("Failed login").first + full("Failed login") < 1000 ||
                counted("New connection").first + full("New connection") < 1000) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(counted("Failed login").first + full("Failed login"), 1000u);
        EXPECT_EQ(counted("New connection").first + full("New connection"), 1000u);
        const auto periods =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count() /
                limits.periodMs +
            1;
        EXPECT_LE(counted("Failed login").second, static_cast<size_t>(periods));
        bool named = false;
        for (const std::string& t : rows.Texts())
            named = named ||
                    t.find(" from 50 addresses; last: Failed login: x19 from 10.0.0.49") != std::string::npos;
        EXPECT_TRUE(named);
        // Quiet periods write nothing.
        const size_t before = rows.Texts().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(rows.Texts().size(), before);
        // One more of a known address is counted, not written, and goes out when the summary ends.
        events.Add("failed", "10.0.0.0", "Failed login: late from 10.0.0.0", 1);
        EXPECT_EQ(rows.Texts().size(), before);
    }
    const auto last = rows.Texts();
    EXPECT_EQ(last.back().rfind("1 more in ", 0), 0u) << last.back();
    EXPECT_NE(last.back().find("; last: Failed login: late from 10.0.0.0"), std::string::npos);
    for (const std::string& t : last)
        EXPECT_LE(t.size(), 100u);
}

TEST(EventSummary, RowsFitTheColumnAndStayText)
{
    SRows rows;
    {
        CEventSummary events(rows.Writer());
        const std::string name(60, 'n');
        events.Add("failed", "10.0.0.1",
                   "Failed login: " + name + "\xE2\x82\xAC\xFF from 10.0.0.1 and more text", 1);
        events.Add("failed", "10.0.0.1", "Failed login: " + std::string(84, 'm') + "\xE2\x82\xAC" + "tail",
                   1);
    }
    const auto texts = rows.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_LE(texts[0].size(), 100u);
    EXPECT_NE(texts[0].find("\xE2\x82\xAC\xEF\xBF\xBD"), std::string::npos); // the stray byte replaced
    EXPECT_LE(texts[1].size(), 100u);
    // Cut before a character, never inside it.
    const auto back = static_cast<unsigned char>(texts[1].back());
    EXPECT_TRUE(back < 0x80 || back == 0xAC || back == 0xBD) << texts[1];
    EXPECT_EQ(CEventSummary::SummaryText(3, 1, 1000, "x"), "3 more in 1000 ms; last: x");
}

TEST(EventSummary, TheBudgetHoldsInEveryWindowNotOnlyTheClocksPeriods)
{
    // One known address most of the time (counted), then a burst of new ones (each may be written
    // in full), again and again: a burst at the end of one period and the start of the next must
    // not give twice the budget. In any stretch shorter than a period a kind has the budget in full
    // and one count at most.
    using Clock = std::chrono::steady_clock;
    struct SFull
    {
        Clock::time_point before, after; // the call that wrote it: its decision lies between
    };
    std::mutex lock;
    std::vector<SFull> full;
    std::vector<Clock::time_point> counts;
    const std::thread::id adder = std::this_thread::get_id();
    bool wroteInCall = false;
    CEventSummary::SLimits limits;
    limits.periodMs = 200;
    const auto started = Clock::now();
    {
        CEventSummary events(
            [&](const std::string&, int32_t)
            {
                std::lock_guard<std::mutex> guard(lock);
                // Rows in full are written by the call that decided them; counts by the summary's
                // own thread.
                if (std::this_thread::get_id() == adder)
                    wroteInCall = true;
                else
                    counts.push_back(Clock::now());
            },
            limits);
        for (int i = 0; Clock::now() - started < std::chrono::milliseconds(1200); ++i)
        {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            const std::string address =
                ms % 230 < 170 ? "10.0.0.1"
                               : "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            const Clock::time_point before = Clock::now();
            events.Add("failed", address, "Failed login: x from " + address, 1);
            const Clock::time_point after = Clock::now();
            {
                std::lock_guard<std::mutex> guard(lock);
                if (wroteInCall)
                    full.push_back({before, after});
                wroteInCall = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Rows in full whose decisions certainly lie within less than a period, however late the
    // machine ran the calls: never more than the budget (a period of whole milliseconds, as the
    // summary's clock counts them, may be a millisecond shorter).
    const auto period = std::chrono::milliseconds(limits.periodMs - 1);
    size_t most = 0;
    for (size_t i = 0; i < full.size(); ++i)
    {
        size_t n = 0;
        for (size_t j = i; j < full.size() && full[j].after - full[i].before < period; ++j)
            ++n;
        most = std::max(most, n);
    }
    EXPECT_LE(most, limits.fullPerPeriod) << full.size() << " rows in full";
    EXPECT_GE(full.size(), 2 * limits.fullPerPeriod);
    // One count a period at most (one more for the period the destruction ends).
    EXPECT_LE(counts.size(), static_cast<size_t>(seconds * 1000 / limits.periodMs) + 1) << seconds << " s";
}
