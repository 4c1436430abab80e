// Log records through the logging service on loopback: records sent at a set rate by one sender
// (datagrams as the logger client builds them), and how many the service received and wrote.
// Each rate runs for a few seconds; the highest rate with nothing lost and the first rate that
// loses records (the loss point) are printed at the end. Beside each rate: the records the
// service itself reported dropped at its socket (they should be all of the lost ones), and the
// machine's load before the run.
//
//   nimbrel_bench [seconds per rate] [rate,rate,...] [receive buffer bytes]
//                 rates in records per second, 0 = unpaced; the buffer the service asks for its
//                 socket (its own choice by default)
#include "EventLog.h"
#include "LoggerRecord.h"
#include "NimbrelWinService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
struct Outcome
{
    uint64_t sent = 0;
    double sendSeconds = 0;
    uint64_t received = 0;
    uint64_t written = 0;
    uint64_t socketDrops = 0; // reported by the receiver
    double writeSeconds = 0;  // first datagram to last line written
};

uint16_t FreePort()
{
    CUDPSocket probe;
    probe.Bind("127.0.0.1", 0);
    return probe.GetLocalPort();
}

// Typical records of a busy program at DEBUG3: component, file, line and a sentence with numbers.
std::vector<std::vector<uint8_t>> Records()
{
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; ++i)
    {
        char text[160];
        std::snprintf(text, sizeof(text), "channel P%d: pipe %d sent %d bytes in frame %u, credit %d", i % 4,
                      i, 1000 + 37 * i, 123456u + static_cast<unsigned>(i), -i * 11);
        out.push_back(LoggerBuildDatagram("Corvane", LOGX_RECORD_DEBUG,
                                          LoggerFormatRecord("Corvane", "AATMuxThread.cpp", 400 + i, text),
                                          1700000000u, 0u));
    }
    return out;
}

Outcome RunRate(NimbrelWinService& service, uint16_t port, uint64_t rate, double seconds)
{
    const auto records = Records();
    const uint64_t total =
        rate == 0 ? static_cast<uint64_t>(seconds * 2000000) : static_cast<uint64_t>(rate * seconds);
    CUDPSocket sender;
    sender.Connect("127.0.0.1", port);

    const uint64_t received0 = service.m_logMsgThread->RecordsReceived();
    const uint64_t drops0 = service.m_logMsgThread->SocketDrops();
    const uint64_t written0 = service.m_logFileThread->LinesWritten();

    constexpr unsigned kBatch = 32;
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    const auto start = Clock::now();
    uint64_t sent = 0;
    while (sent < total)
    {
        if (rate != 0)
        {
            // Paced in bursts of one batch: the send time of record n is n / rate.
            const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(sent * 1e9 / rate));
            while (Clock::now() < due)
            {
            }
        }
        else if (std::chrono::duration<double>(Clock::now() - start).count() > seconds)
            break;
        const unsigned count = static_cast<unsigned>(std::min<uint64_t>(kBatch, total - sent));
        for (unsigned i = 0; i < count; ++i)
        {
            const auto& r = records[(sent + i) % records.size()];
            vectors[i] = {const_cast<uint8_t*>(r.data()), r.size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(sender.GetSocket(), headers, count, 0);
        if (n > 0)
            sent += static_cast<uint64_t>(n);
    }
    Outcome o;
    o.sent = sent;
    o.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Written once the writer has taken everything the receiver queued and the socket is empty.
    uint64_t lastWritten = ~0ull;
    auto settled = Clock::now();
    for (;;)
    {
        const uint64_t written = service.m_logFileThread->LinesWritten() - written0;
        const uint64_t received = service.m_logMsgThread->RecordsReceived() - received0;
        if (written != lastWritten)
        {
            lastWritten = written;
            settled = Clock::now();
            if (written >= sent)
                break;
        }
        else if (written >= received && Clock::now() - settled > std::chrono::milliseconds(1500))
            break; // past the receiver's idle look at the socket's drop count
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    o.writeSeconds = std::chrono::duration<double>(settled - start).count();
    o.received = service.m_logMsgThread->RecordsReceived() - received0;
    o.written = service.m_logFileThread->LinesWritten() - written0;
    o.socketDrops = service.m_logMsgThread->SocketDrops() - drops0;
    return o;
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::vector<uint64_t> rates = {100000, 200000, 300000, 400000, 500000, 600000, 800000, 1000000, 0};
    if (argc > 2)
    {
        rates.clear();
        for (char* p = argv[2]; *p;)
        {
            rates.push_back(std::strtoull(p, &p, 10));
            if (*p == ',')
                ++p;
        }
    }

    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const uint16_t port = FreePort();
    {
        std::ofstream cfg(dir / "loggerCfg.xml");
        cfg << "<Log ip=\"127.0.0.1\" port=\"" << port << "\"><Server><LogDirectory>"
            << (dir / "logs").string()
            << "</LogDirectory><LogFileName>kestrom.log</LogFileName><MaxFileSize>100</MaxFileSize>"
            << "<MaxFilesPerDay>1000</MaxFilesPerDay><NumberOfDaysToLog>1</NumberOfDaysToLog>"
            << "<LogForward enable=\"false\" ip=\"127.0.0.1\" port=\"9\"/></Server></Log>\n";
    }
    EventLogOpen("nimbrel_bench");
    NimbrelWinService::Options options;
    options.configPath = (dir / "loggerCfg.xml").string();
    if (argc > 3)
        options.socketBufferBytes = std::atoi(argv[3]);
    NimbrelWinService service(options);
    if (!service.OnStart())
    {
        std::fprintf(stderr, "nimbrel_bench: the service did not start\n");
        return 1;
    }
    int buffer = 0;
    socklen_t length = sizeof(buffer);
    getsockopt(service.m_logMsgThread->m_socket.GetSocket(), SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    std::printf("receive buffer %d bytes; %.1f s per rate; record of %zu bytes on the wire\n", buffer,
                seconds, Records()[0].size());
    {
        std::ifstream load("/proc/loadavg");
        std::string avg1, avg5, avg15;
        load >> avg1 >> avg5 >> avg15;
        std::printf("machine: %u cores, load average %s %s %s (1, 5, 15 min) before the run\n",
                    std::thread::hardware_concurrency(), avg1.c_str(), avg5.c_str(), avg15.c_str());
    }
    std::printf("%12s %12s %12s %12s %10s %10s %14s\n", "target/s", "sent/s", "sent", "written", "lost",
                "reported", "written/s");
    uint64_t bestLossless = 0;
    uint64_t lossPoint = 0;
    for (uint64_t rate : rates)
    {
        const Outcome o = RunRate(service, port, rate, seconds);
        const double sentRate = o.sent / o.sendSeconds;
        // The service's own drop lines are written too; they are not records sent.
        const uint64_t ownLines = o.written > o.received ? o.written - o.received : 0;
        const uint64_t lost = o.sent - (o.written - ownLines);
        std::printf("%12s %12.0f %12llu %12llu %10llu %10llu %14.0f\n",
                    rate == 0 ? "unpaced" : std::to_string(rate).c_str(), sentRate,
                    static_cast<unsigned long long>(o.sent),
                    static_cast<unsigned long long>(o.written - ownLines),
                    static_cast<unsigned long long>(lost), static_cast<unsigned long long>(o.socketDrops),
                    o.written / o.writeSeconds);
        std::fflush(stdout);
        if (lost == 0 && sentRate > bestLossless)
            bestLossless = static_cast<uint64_t>(sentRate);
        if (lost > 0 && lossPoint == 0)
            lossPoint = static_cast<uint64_t>(sentRate);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    service.OnStop();
    std::printf("highest rate with no record lost: %llu records/s\n",
                static_cast<unsigned long long>(bestLossless));
    if (lossPoint != 0)
        std::printf("loss point: first loss at %llu records/s\n", static_cast<unsigned long long>(lossPoint));
    else
        std::printf("loss point: none within the rates tried\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
