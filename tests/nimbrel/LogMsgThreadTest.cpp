// The receiver tells records the kernel dropped at its socket: a flood from several senders while
// the receiver is held up overflows the socket's buffer, and every record sent is then either a
// line in the queue or counted in a "records dropped" line.
#include "LogMsgThread.h"
#include "../common/TestPorts.h"
#include "NimbrelTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nimbrel_test;

namespace
{
// A clock that holds its callers while the gate is shut: the receiver asks it for the time after
// every batch it takes, so shutting the gate stops the receiver with its socket open.
class GateClock : public CLogClock
{
public:
    LogTime Now() const override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
        return SystemLogClock().Now();
    }
    void Shut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool WaitForCaller()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_waiting > 0; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_waiting = 0;
    bool m_open = true;
};

std::vector<uint8_t> Record(const std::string& text)
{
    std::vector<uint8_t> d(176, 0);
    d.push_back(0);
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
    return d;
}

// Sends count records from a socket of its own (a source address of its own).
void Flood(uint16_t port, int sender, int count)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i)
    {
        const auto d = Record("flood " + std::to_string(sender) + " " + std::to_string(i));
        while (::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 &&
               (errno == ENOBUFS || errno == EAGAIN || errno == EINTR))
            std::this_thread::yield();
    }
    ::close(s);
}
} // namespace

TEST(LogMsgThread, RecordsDroppedAtAFullSocketAreCountedInTheLog)
{
    TempDir dir;
    CDataPipe pipe;
    GateClock clock;
    // A port free a moment ago may be taken meanwhile: then another one.
    std::unique_ptr<CLogMsgThread> started;
    for (int attempt = 0; attempt < 20 && !started; ++attempt)
    {
        Config config;
        config.logPort = FreeUdpPort();
        WriteFile(dir / "loggerCfg.xml", ConfigText(config));
        auto receiver = std::make_unique<CLogMsgThread>(&pipe, clock, dir / "loggerCfg.xml");
        ASSERT_TRUE(receiver->StartThread(1000));
        ASSERT_TRUE(receiver->WaitForReadyEvent(10000));
        if (receiver->IsUp())
            started = std::move(receiver);
    }
    ASSERT_TRUE(started);
    CLogMsgThread& receiver = *started;
    const uint16_t port = receiver.BoundPort();

    // One record gets the receiver into the shut gate; the flood then has only the socket's buffer.
    clock.Shut();
    Flood(port, 0, 1);
    ASSERT_TRUE(clock.WaitForCaller());
    constexpr int kSenders = 4;
    constexpr int kEach = 25000; // well past what even an 8 MB buffer holds of such records
    std::vector<std::thread> senders;
    for (int s = 1; s <= kSenders; ++s)
        senders.emplace_back(Flood, port, s, kEach);
    for (std::thread& t : senders)
        t.join();
    clock.Open();

    const uint64_t sent = 1 + static_cast<uint64_t>(kSenders) * kEach;
    const std::string tail = " records dropped: the log socket's receive buffer was full\n";
    // "HH:MM:SS:mmm:W:<count> records dropped: ..."; the count, or 0 for any other line.
    auto reportedCount = [&](const std::string& line) -> uint64_t
    {
        if (line.size() <= 15 + tail.size() || line.compare(12, 3, ":W:") != 0 ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            return 0;
        const std::string count = line.substr(15, line.size() - tail.size() - 15);
        return count.find_first_not_of("0123456789") == std::string::npos ? std::stoull(count) : 0;
    };
    uint64_t records = 0, reported = 0, reports = 0;
    std::deque<DATAPIPE_MSG_t> lines;
    const bool accounted = WaitFor(
        [&]
        {
            pipe.PopAll(lines);
            for (const DATAPIPE_MSG_t& line : lines)
            {
                if (const uint64_t count = reportedCount(line.data); count > 0)
                {
                    reported += count;
                    ++reports;
                }
                else if (line.data.find(":I:flood ") != std::string::npos)
                    ++records;
                else
                    ADD_FAILURE() << line.data;
            }
            lines.clear();
            return records + reported == sent;
        },
        60000);
    EXPECT_TRUE(accounted) << records << " records and " << reported << " reported dropped of " << sent;
    EXPECT_GT(reported, 0u) << "the flood did not overflow the socket";
    EXPECT_EQ(receiver.SocketDrops(), reported);
    EXPECT_EQ(receiver.RecordsReceived(), records);
    // One flood, told in a line a second at most: a few lines, not one per record.
    EXPECT_LE(reports, 3u);
    receiver.StopThread();
    EXPECT_TRUE(receiver.WaitForReadyEvent(10000));
}
