// Request-to-response time of the mux thread at full load: every channel configured with packet and
// stream services, seven audio programs, data pipes on every channel, over a real TCP link on
// 127.0.0.1. Reports the median and the 99th percentile of the round trip seen by the unit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "AATMuxThread.h"
#include "Hdlc.h"
#include "PDUBuilder.h"

namespace
{
namespace fs = std::filesystem;

void Put(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t Get(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class BenchPipe : public CMuxDataPipe
{
public:
    using CMuxDataPipe::CMuxDataPipe;
    bool StartPipe() override { return true; }
    bool StopPipe(uint32_t) override
    {
        SetStopped();
        return true;
    }
    void SetAlfn(uint32_t) override {}
    uint16_t FrameSequence() const override { return m_seq; }
    void SetFrameSequence(uint16_t s) override { m_seq = s; }
    void Fill(int frames, size_t size)
    {
        std::vector<uint8_t> payload(size, 0x5A);
        for (int i = 0; i < frames; ++i)
        {
            HdlcFrameHeader h;
            h.port = static_cast<uint16_t>(Port());
            h.sequence = m_seq++;
            h.payload = payload.data();
            h.payloadLength = payload.size();
            std::vector<uint8_t> f(hdlc_frame_length(h));
            f.resize(hdlc_build_frame(h, f.data(), f.size()));
            QueueFrame(std::move(f));
        }
    }

private:
    uint16_t m_seq = 1;
};

class BenchAudio : public IMuxAudioService
{
public:
    BenchAudio(int program, int core) : m_program(program), m_core(core), m_queue(0) {}
    int ProgramNumber() const override { return m_program; }
    int CoreChannel() const override { return m_core; }
    int EnhancedChannel() const override { return -1; }
    int CorePduSize() const override { return 1000; }
    void SetConfigMode(int) override {}
    void SetAlfn(uint32_t, uint32_t) override {}
    void ResetRunningAlfn() override {}
    ContentQue& PduQueue() override { return m_queue; }
    bool StartService() override { return true; }
    bool StopService(uint32_t) override { return true; }
    void MarkForReconnect() override {}
    void SendReconnect() override {}

private:
    int m_program, m_core;
    ContentQue m_queue;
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
    bool Read(uint8_t* out, size_t n, int timeoutMs)
    {
        size_t got = 0;
        while (got < n)
        {
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return false;
            ssize_t r = ::recv(m_conn, out + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Answers registrations until they stop for a while.
    void Register()
    {
        uint8_t m[12];
        while (Read(m, 12, 500))
        {
            if (Get(m + 4) == TarvexLink::kOpeningChannel)
                continue;
            std::vector<uint8_t> r;
            Put(r, TarvexLink::kRegistrationMsgId);
            Put(r, Get(m + 4));
            Put(r, 0);
            Put(r, 1);
            ::send(m_conn, r.data(), r.size(), MSG_NOSIGNAL);
        }
    }
    bool RoundTrip(uint32_t ch, uint32_t bc, uint32_t alfn, std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> b;
        Put(b, ch);
        Put(b, bc);
        Put(b, alfn);
        Put(b, 4000);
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
        if (::send(m_conn, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return false;
        uint8_t h[20];
        if (!Read(h, 20, 2000))
            return false;
        body.resize(Get(h + 16));
        return body.empty() || Read(body.data(), body.size(), 2000);
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

std::string Configuration()
{
    std::string s = "<Configuration id=\"1\" mode=\"1\"><Channels>";
    for (int id = 1; id <= 9; ++id)
        s += "<Channel id=\"" + std::to_string(id) +
             "\"><DataSize><TotalSize>2000</TotalSize><StreamSize>400</StreamSize><PacketSize>1200</"
             "PacketSize>"
             "</DataSize></Channel>";
    return s + "</Channels></Configuration>";
}

void BM_RequestToResponseFullLoad(benchmark::State& state)
{
    std::string dir = (fs::temp_directory_path() / "kestrom-muxbench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
    {
        state.SkipWithError("no temp dir");
        return;
    }
    ::setenv("KESTROM_RUN_DIR", dir.c_str(), 1);
    constexpr int kFramesNumbers = 40;
    Unit unit;
    MuxSettings s;
    s.kestromCfgPath = dir + "/kestromCfg.xml";
    s.link.tcpPort = unit.Port();
    s.link.flushQuietMs = 100;
    auto mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false, s);
    mux->SetConfiguration(Configuration());
    mux->ParseConfiguration();
    mux->RequestReconfig();

    // Every channel: three packet services and one stream service, filled for the whole run.
    for (int ch = 1; ch <= 9; ++ch)
        for (int k = 0; k < 4; ++k)
        {
            auto pipe = std::make_unique<BenchPipe>(ch, 300, ch * 10 + k, k == 3 ? 1 : 0, false);
            pipe->Fill(k == 3 ? 2 * 8 * kFramesNumbers : 8 * kFramesNumbers, 180);
            mux->AddDataPipe(std::move(pipe));
        }
    // Seven programs, one PDU per request of their core channel.
    PDUBuilder builder;
    PduConfig pc;
    pc.corePduSize = 1000;
    builder.InitTransport(pc, nullptr);
    std::vector<uint8_t> frame(20, 0x11);
    for (int i = 0; i < 32; ++i)
        builder.QueueFrames(frame.data(), frame.size(), nullptr, 0);
    std::vector<uint8_t> pdu(2000);
    pdu.resize(builder.BuildNext(pdu.data(), pdu.size()));
    for (int program = 1; program <= 7; ++program)
    {
        auto audio = std::make_unique<BenchAudio>(program, program - 1);
        for (int i = 0; i < 8 * kFramesNumbers + 8; ++i)
            audio->PduQueue().Push(std::vector<uint8_t>(pdu));
        mux->AddAudioService(std::move(audio));
    }
    mux->StartThread(1000);
    mux->WaitForReadyEvent(10000);
    if (!unit.Accept())
    {
        state.SkipWithError("Corvane did not connect");
        return;
    }
    unit.Register();

    std::vector<double> micros;
    std::vector<uint8_t> body;
    uint32_t alfn = 1, block = 0, ch = 0;
    size_t bytes = 0;
    for (auto _ : state)
    {
        auto t0 = std::chrono::steady_clock::now();
        if (!unit.RoundTrip(ch, block * 2, alfn, body))
        {
            state.SkipWithError("no response");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bytes += body.size();
        if (++ch == 9)
        {
            ch = 0;
            if (++block == 8)
            {
                block = 0;
                ++alfn;
            }
        }
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty())
    {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["body_bytes"] = static_cast<double>(bytes) / static_cast<double>(micros.size());
    }
    mux->SetStopFlag();
    mux->StopThread();
    mux->WaitForReadyEvent(10000);
    mux.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
// 40 frame numbers of 8 blocks on 9 channels: the queues above hold exactly that much content.
BENCHMARK(BM_RequestToResponseFullLoad)->Iterations(40 * 8 * 9)->Unit(benchmark::kMicrosecond);
} // namespace
