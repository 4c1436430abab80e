// Request-to-response time and CPU of the mux thread at full load, as the unit sees it over TCP on
// 127.0.0.1: the three channels of the largest base, eight data services on each (half packet, half
// stream, one packet service under conditional access), every pipe a real data pipe thread fed while
// the run goes on by its own client thread that answers every pull at once (so at or above the
// channel's rate). Requests come in the unit's pattern (block counts 0..14 of each frame number, one
// request per channel) at a multiple of the unit's pace. Every response is checked: its CRC, its
// layout, and the RLS streams it carries (markers where they belong, every HDLC frame's FCS).
//
// An answer's time runs from just before the request is written to the kernel's receive timestamp
// of the answer's last bytes: the unit is another machine, so the time this process's unit thread
// takes to wake up and read is not Corvane's (it is reported apart, as read_p99_us and read_max_us).
//
// The floor: a plain TCP echo of the same sizes on the same loopback, asked right beside every
// request to Corvane (alternately before and after it), so that both see the same machine at the
// same moment. Its thread asks for the scheduling the mux thread asks for, so both answers take the
// same way through the scheduler. A stall of the machine shows in both; what shows only in
// Corvane's figures is Corvane's. "disturbed" is 1 when the floor's own p99 is above 500 us: the
// machine, not Corvane, then sets the tail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AATMuxThread.h"
#include "Crc.h"
#include "DataPipe.h"
#include "Hdlc.h"
#include "ThreadPriority.h"

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 3;
constexpr int kPipesPerChannel = 8;
constexpr int kTotalSize = 12000; // RLS data per request: about the real system's response
constexpr int kPacketSize = 6000;
constexpr int kStreamSize = 5900;
constexpr int kPipeBw = 700; // bytes per frame and service; 4 per stream area
// A packet (600 bytes) fits a packet service's bandwidth; a stream client hands over 2000 bytes a pull.
constexpr double kFramePeriodS = 1.486;
constexpr int kBlocksPerFrame = 8;
// Above this the loopback echo itself has a tail: the machine is busy or stalls.
constexpr double kDisturbedFloorP99Us = 500.0;

void Put(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t Get(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

double ThreadCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ReadAll(int fd, uint8_t* out, size_t n, int timeoutMs)
{
    size_t got = 0;
    while (got < n)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

double RealtimeMicros()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Reads exactly n bytes like ReadAll and keeps the kernel's receive time of the last bytes
// (the socket has SO_TIMESTAMPNS on).
class StampedReader
{
public:
    explicit StampedReader(int fd) : m_fd(fd)
    {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    bool Read(uint8_t* out, size_t n, int timeoutMs)
    {
        size_t got = 0;
        while (got < n)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return false;
            iovec io{out + got, n - got};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            const ssize_t r = ::recvmsg(m_fd, &m, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof(t));
                    m_arrival = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
                }
        }
        return true;
    }
    // CLOCK_REALTIME microseconds.
    double Arrival() const { return m_arrival; }

private:
    int m_fd;
    double m_arrival = 0;
};

bool WriteAll(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0)
    {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A service provider's client behind the broker: answers every pull of its pipe at once with a full
// load of content (and, under conditional access, first with two control words).
class Client
{
public:
    Client(int fd, bool ca, size_t size, int seed) : m_fd(fd), m_ca(ca), m_content(size)
    {
        for (size_t i = 0; i < size; ++i)
            m_content[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed)) % 251); // 0x7E/0x7D occur
        m_thread = std::thread([this] { Run(); });
    }
    ~Client()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    double Cpu() const { return m_cpu.load(); }

private:
    static std::string Envelope(const std::string& inner)
    {
        return "<Sonavex-Envelope><Kestrom-Message>" + inner + "</Kestrom-Message></Sonavex-Envelope>";
    }
    void Run()
    {
        std::vector<char> buf(4096);
        int seq = 0;
        bool keysSent = false;
        while (!m_stop)
        {
            // One pull: text up to its NUL.
            bool pulled = false;
            while (!pulled && !m_stop)
            {
                ssize_t r = ::recv(m_fd, buf.data(), buf.size(), 0);
                if (r <= 0)
                {
                    m_stop = true;
                    break;
                }
                pulled = std::memchr(buf.data(), 0, static_cast<size_t>(r)) != nullptr;
            }
            if (m_stop)
                break;
            std::string answer;
            if (m_ca && !keysSent)
            {
                const std::string cw1(32, 'a'), cw2(32, 'b');
                answer = Envelope(
                    "<content:CommandResponse xmlns:content=\"urn:content\" type=\"cainfo\">"
                    "<cakeys noOfKeys=\"2\" caLevel=\"1\"><key seqNum=\"1\" alfnExpiration=\"1000000000\" "
                    "ecm=\"0102\" cw=\"" +
                    cw1 + "\"/><key seqNum=\"2\" alfnExpiration=\"2000000000\" ecm=\"0304\" cw=\"" + cw2 +
                    "\"/></cakeys></content:CommandResponse>");
                answer.push_back('\0');
                keysSent = true;
                if (!WriteAll(m_fd, answer.data(), answer.size()))
                    break;
                continue;
            }
            answer = Envelope(
                "<content:CommandResponse xmlns:content=\"urn:content\" type=\"data\"><Binary size=\"" +
                std::to_string(m_content.size()) + "\" seqNum=\"" + std::to_string(seq++) +
                "\" offset=\"1\"/></content:CommandResponse>");
            answer.push_back('\0');
            answer.append(m_content.begin(), m_content.end());
            if (!WriteAll(m_fd, answer.data(), answer.size()))
                break;
            m_cpu = ThreadCpuSeconds();
        }
        m_cpu = ThreadCpuSeconds();
    }

    int m_fd;
    bool m_ca;
    std::vector<uint8_t> m_content;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

// Follows one RLS stream (a channel's packet or stream area) across responses: the marker before
// every 255 bytes, then HDLC frames between flags, each with a good FCS.
class RlsStreamCheck
{
public:
    void Feed(const uint8_t* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            static constexpr uint8_t kMarker[4] = {0x7D, 0x3A, 0xE2, 0x42};
            if (m_pos < 4)
            {
                if (p[i] != kMarker[m_pos])
                    ++badMarkers;
                m_pos = (m_pos + 1) % 259;
                continue;
            }
            m_pos = (m_pos + 1) % 259;
            Byte(p[i]);
        }
    }
    long frames = 0;
    long badFrames = 0;
    long badMarkers = 0;

private:
    void Byte(uint8_t b)
    {
        if (b == HDLC_FLAG)
        {
            if (!m_frame.empty() && m_started)
                EndFrame();
            m_frame.clear();
            m_escape = false;
            m_started = true;
            return;
        }
        if (!m_started)
            return;
        if (b == HDLC_ESCAPE)
        {
            m_escape = true;
            return;
        }
        m_frame.push_back(m_escape ? static_cast<uint8_t>(b ^ 0x20) : b);
        m_escape = false;
    }
    void EndFrame()
    {
        ++frames;
        if (m_frame.size() < 7 ||
            hdlc_fcs16(HDLC_FCS_INIT, m_frame.data(), m_frame.size()) != HDLC_FCS_GOOD ||
            (m_frame[0] != HDLC_TYPE_PLAIN && m_frame[0] != HDLC_TYPE_SCRAMBLED))
            ++badFrames;
    }
    size_t m_pos = 0;
    bool m_started = false;
    bool m_escape = false;
    std::vector<uint8_t> m_frame;
};

class Unit
{
public:
    Unit()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listen, 2);
        socklen_t len = sizeof(a);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Unit()
    {
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    int Fd() const { return m_conn; }
    bool Accept()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        m_conn = ::accept(m_listen, nullptr, nullptr);
        int on = 1;
        ::setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return true;
    }
    // Answers registrations until they stop for a while.
    void Register()
    {
        uint8_t m[12];
        while (ReadAll(m_conn, m, 12, 500))
        {
            if (Get(m + 4) == TarvexLink::kOpeningChannel)
                continue;
            std::vector<uint8_t> r;
            Put(r, TarvexLink::kRegistrationMsgId);
            Put(r, Get(m + 4));
            Put(r, 0);
            Put(r, 1);
            WriteAll(m_conn, r.data(), r.size());
        }
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

std::vector<uint8_t> Request(uint32_t ch, uint32_t bc, uint32_t alfn)
{
    std::vector<uint8_t> b;
    Put(b, ch);
    Put(b, bc);
    Put(b, alfn);
    Put(b, kTotalSize);
    CCrc crc;
    crc.Init(32);
    uint32_t c = 0;
    crc.Compute(b.data(), b.size(), &c);
    std::vector<uint8_t> req;
    Put(req, TarvexLink::kRequestMsgId);
    Put(req, alfn);
    Put(req, ch);
    Put(req, c);
    Put(req, 16);
    req.insert(req.end(), b.begin(), b.end());
    return req;
}

std::string Configuration()
{
    std::string s = "<Configuration id=\"1\" mode=\"5\"><Channels>";
    for (int id = 1; id <= kChannels; ++id)
        s += "<Channel id=\"" + std::to_string(id) + "\"><DataSize><TotalSize>" + std::to_string(kTotalSize) +
             "</TotalSize><StreamSize>" + std::to_string(kStreamSize) + "</StreamSize><PacketSize>" +
             std::to_string(kPacketSize) + "</PacketSize></DataSize></Channel>";
    return s + "</Channels></Configuration>";
}

struct Figures
{
    double p50 = 0, p99 = 0, max = 0;
};

Figures Percentiles(std::vector<double> v)
{
    Figures f;
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    f.p50 = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    f.max = v.back();
    return f;
}

// The unit's pattern: for each frame number, block counts 0, 2, ..., 14; per block one request per
// channel, back to back; blocks spaced by the unit's block period divided by speed.
// Each request to Corvane has its echo twin right beside it, first before and then after it.
struct Times
{
    std::vector<double> answer; // to the kernel's arrival of the answer
    std::vector<double> read;   // to the unit thread's read of it
};

// A trip writes one request and reads its answer; it returns the answer's arrival (CLOCK_REALTIME
// microseconds), or a negative value when there was none.
template <typename RoundTrip, typename FloorTrip>
bool Drive(int frameNumbers, double speed, Times& corvane, Times& floor, RoundTrip&& roundTrip,
           FloorTrip&& floorTrip)
{
    const auto period = std::chrono::duration<double>(kFramePeriodS / kBlocksPerFrame / speed);
    auto next = Clock::now();
    bool floorFirst = false;
    auto timed = [](Times& out, auto&& trip, uint32_t ch, uint32_t bc, uint32_t alfn)
    {
        const double t0 = RealtimeMicros();
        const double arrival = trip(ch, bc, alfn);
        if (arrival < 0)
            return false;
        out.read.push_back(RealtimeMicros() - t0);
        out.answer.push_back(arrival - t0);
        return true;
    };
    for (uint32_t alfn = 1; alfn <= static_cast<uint32_t>(frameNumbers); ++alfn)
        for (uint32_t block = 0; block < kBlocksPerFrame; ++block)
        {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<Clock::duration>(period);
            for (uint32_t ch = 0; ch < kChannels; ++ch)
            {
                floorFirst = !floorFirst;
                if (floorFirst && !timed(floor, floorTrip, ch, block * 2, alfn))
                    return false;
                if (!timed(corvane, roundTrip, ch, block * 2, alfn))
                    return false;
                if (!floorFirst && !timed(floor, floorTrip, ch, block * 2, alfn))
                    return false;
            }
        }
    return true;
}

// The echo twin of the unit's frame link: answers each request with a response of the size
// Corvane's has.
class Echo
{
public:
    explicit Echo(size_t responseSize) : m_responseSize(responseSize)
    {
        m_thread = std::thread([this] { Run(); });
        m_ok = m_listen.Accept();
        if (m_ok)
            m_reader = std::make_unique<StampedReader>(m_listen.Fd());
    }
    ~Echo() { Stop(); }
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        if (m_listen.Fd() >= 0)
            ::shutdown(m_listen.Fd(), SHUT_RDWR);
        m_thread.join();
    }
    bool Ready() const { return m_ok; }
    double Cpu() const { return m_cpu.load(); }
    double RoundTrip(const std::vector<uint8_t>& request, std::vector<uint8_t>& body)
    {
        if (!WriteAll(m_listen.Fd(), request.data(), request.size()))
            return -1;
        uint8_t h[20];
        if (!m_reader->Read(h, 20, 2000))
            return -1;
        body.resize(Get(h + 16));
        return m_reader->Read(body.data(), body.size(), 2000) ? m_reader->Arrival() : -1;
    }

private:
    void Run()
    {
        // The mux thread's own scheduling, so that the floor wakes the way Corvane's answer does.
        RaiseCurrentThreadPriority();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_listen.Port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::vector<uint8_t> in(36), out(20 + m_responseSize, 0x7E);
        const uint32_t n = static_cast<uint32_t>(m_responseSize);
        for (int i = 0; i < 4; ++i)
            out[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
        const double c0 = ThreadCpuSeconds();
        while (ReadAll(fd, in.data(), in.size(), 60000))
            if (!WriteAll(fd, out.data(), out.size()))
                break;
        m_cpu = ThreadCpuSeconds() - c0;
        ::close(fd);
    }

    Unit m_listen;
    std::unique_ptr<StampedReader> m_reader;
    size_t m_responseSize;
    bool m_ok = false;
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

void BM_RequestToResponseFullLoad(benchmark::State& state)
{
    const int frameNumbers = static_cast<int>(state.range(0));
    const double speed = static_cast<double>(state.range(1));
    std::string dir = (fs::temp_directory_path() / "kestrom-muxbench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
    {
        state.SkipWithError("no temp dir");
        return;
    }
    ::setenv("KESTROM_RUN_DIR", dir.c_str(), 1);
    for (auto _ : state)
    {
        Unit unit;
        MuxSettings s;
        s.kestromCfgPath = dir + "/kestromCfg.xml";
        s.link.tcpPort = unit.Port();
        s.link.flushQuietMs = 100;
        auto mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false, s);
        mux->SetConfiguration(Configuration());
        mux->ParseConfiguration();
        mux->RequestReconfig();

        std::vector<std::unique_ptr<Client>> clients;
        for (int ch = 1; ch <= kChannels; ++ch)
            for (int k = 0; k < kPipesPerChannel; ++k)
            {
                int fds[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                {
                    state.SkipWithError("no socket pair");
                    return;
                }
                DataPipeSettings ps;
                ps.channel = ch;
                ps.bw = kPipeBw;
                ps.port = 1000 + ch * 10 + k;
                ps.streamType = k % 2;
                ps.ca = ch == 1 && k == 0;
                ps.caLevel = ps.ca ? 1 : 0;
                auto pipe = std::make_unique<DataPipe>(fds[0], ps);
                pipe->SetSocketTakenFlag(nullptr);
                clients.push_back(
                    std::make_unique<Client>(fds[1], ps.ca, ps.streamType == 1 ? 2000 : 600, k));
                if (!mux->AddDataPipe(std::move(pipe)))
                {
                    state.SkipWithError("pipe refused");
                    return;
                }
            }
        mux->StartThread(1000);
        mux->WaitForReadyEvent(10000);
        if (!unit.Accept())
        {
            state.SkipWithError("Corvane did not connect");
            return;
        }
        unit.Register();
        // Let the pipes fill their queues once before timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        constexpr size_t kBodySize = TarvexLink::kBodyHeaderLen + kTotalSize + 104;
        Echo echo(kBodySize);
        if (!echo.Ready())
        {
            state.SkipWithError("no echo floor");
            return;
        }
        std::vector<RlsStreamCheck> checks(kChannels * 2);
        long badResponses = 0, responses = 0;
        double bodyBytes = 0;
        std::vector<uint8_t> body, floorBody;
        double clientCpu0 = 0;
        for (auto& c : clients)
            clientCpu0 += c->Cpu();
        const double cpu0 = ProcessCpuSeconds();
        const double unitCpu0 = ThreadCpuSeconds();
        const auto wall0 = Clock::now();
        Times corvaneTimes, floorTimes;
        CCrc crc;
        crc.Init(32);
        StampedReader unitReader(unit.Fd());
        auto corvane = [&](uint32_t ch, uint32_t bc, uint32_t alfn) -> double
        {
            std::vector<uint8_t> req = Request(ch, bc, alfn);
            if (!WriteAll(unit.Fd(), req.data(), req.size()))
                return -1;
            uint8_t h[20];
            if (!unitReader.Read(h, 20, 2000))
                return -1;
            body.resize(Get(h + 16));
            if (!body.empty() && !unitReader.Read(body.data(), body.size(), 2000))
                return -1;
            const double arrival = unitReader.Arrival();
            ++responses;
            bodyBytes += static_cast<double>(body.size());
            // CRC over the body, then the payload: [0][n][n frame bytes][3][88][88-byte record].
            uint32_t c = 0;
            crc.Compute(body.data(), body.size(), &c);
            constexpr size_t kHead = TarvexLink::kBodyHeaderLen;
            const bool layout = body.size() == kBodySize && Get(body.data() + kHead) == 0 &&
                                Get(body.data() + kHead + 4) == static_cast<uint32_t>(kTotalSize) &&
                                Get(body.data() + kHead + 8 + kTotalSize) == 3 &&
                                Get(body.data() + kHead + 12 + kTotalSize) == 88;
            if (c != Get(h + 12) || !layout)
            {
                ++badResponses;
                return arrival;
            }
            const uint8_t* rls = body.data() + kHead + 8;
            checks[ch * 2].Feed(rls, kPacketSize);
            checks[ch * 2 + 1].Feed(rls + kPacketSize, kStreamSize);
            return arrival;
        };
        auto floorTrip = [&](uint32_t ch, uint32_t bc, uint32_t alfn)
        { return echo.RoundTrip(Request(ch, bc, alfn), floorBody); };
        bool ok = Drive(frameNumbers, speed, corvaneTimes, floorTimes, corvane, floorTrip);
        echo.Stop();
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double unitCpu = ThreadCpuSeconds() - unitCpu0;
        const double cpuAll = ProcessCpuSeconds() - cpu0;
        double clientCpu = -clientCpu0;
        for (auto& c : clients)
            clientCpu += c->Cpu();

        mux->SetStopFlag();
        mux->StopThread();
        mux->WaitForReadyEvent(10000);
        mux.reset();
        clients.clear();
        if (!ok)
        {
            state.SkipWithError("no response");
            return;
        }

        const Figures f = Percentiles(corvaneTimes.answer);
        const Figures e = Percentiles(floorTimes.answer);
        const Figures read = Percentiles(corvaneTimes.read);
        long frames = 0, badFrames = 0, badMarkers = 0;
        for (auto& c : checks)
        {
            frames += c.frames;
            badFrames += c.badFrames;
            badMarkers += c.badMarkers;
        }
        // Corvane's CPU (mux thread and data pipe threads): the process's, less the unit's thread and
        // the clients' threads (measured from their start, so a little high on the clients' side).
        state.counters["p50_us"] = f.p50;
        state.counters["p99_us"] = f.p99;
        state.counters["max_us"] = f.max;
        state.counters["floor_p50_us"] = e.p50;
        state.counters["floor_p99_us"] = e.p99;
        state.counters["floor_max_us"] = e.max;
        state.counters["read_p99_us"] = read.p99;
        state.counters["read_max_us"] = read.max;
        state.counters["body_bytes"] = bodyBytes / static_cast<double>(responses);
        state.counters["bad_responses"] = static_cast<double>(badResponses);
        state.counters["hdlc_frames"] = static_cast<double>(frames);
        state.counters["bad_frames"] = static_cast<double>(badFrames);
        state.counters["bad_markers"] = static_cast<double>(badMarkers);
        long over1ms = 0;
        for (double us : corvaneTimes.answer)
            if (us > 1000.0)
                ++over1ms;
        state.counters["p99_ratio"] = e.p99 > 0 ? f.p99 / e.p99 : 0;
        state.counters["max_ratio"] = e.max > 0 ? f.max / e.max : 0;
        state.counters["over_1ms"] = static_cast<double>(over1ms);
        state.counters["answers"] = static_cast<double>(corvaneTimes.answer.size());
        state.counters["disturbed"] = e.p99 > kDisturbedFloorP99Us ? 1 : 0;
        state.counters["goal_met"] = f.p99 <= 1000.0 && f.p99 <= 3 * e.p99 && f.max <= 3 * e.max ? 1 : 0;
        // The echo server runs in this process; its CPU is the floor's, not Corvane's.
        const double echoCpu = echo.Cpu();
        const double corvaneCpu = cpuAll - unitCpu - clientCpu - echoCpu;
        state.counters["corvane_cpu_s"] = corvaneCpu;
        state.counters["client_cpu_s"] = clientCpu;
        state.counters["floor_echo_cpu_s"] = echoCpu;
        state.counters["wall_s"] = wall;
        state.counters["corvane_cpu_pct"] = 100.0 * corvaneCpu / wall;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
// Arguments: frame numbers, speed (multiple of the unit's pace): many samples at eight times the pace,
// then the CPU at the unit's own pace.
BENCHMARK(BM_RequestToResponseFullLoad)
    ->Args({50, 8})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
} // namespace
