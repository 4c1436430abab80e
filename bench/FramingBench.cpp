// Per-frame work of the multiplexer's framing: one channel's RLS block and one audio PDU.
#include "BwMgr.h"
#include "Hdlc.h"
#include "PDUBuilder.h"
#include "PsdByteQue.h"
#include "skarvel/Skarvel.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// The caller's generator has a fixed seed, so the data repeats from run to run. The distribution
// works on int because the standard does not define it for 8-bit types.
Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    std::uniform_int_distribution<int> d(0, 255);
    for (auto& v : b)
        v = static_cast<uint8_t>(d(rng));
    return b;
}

Bytes Frame(const Bytes& payload, int port)
{
    HdlcFrameHeader h;
    h.port = static_cast<uint16_t>(port);
    h.payload = payload.data();
    h.payloadLength = payload.size();
    // Room for the worst case, in which every payload byte is escaped into two, plus 16 for the
    // framing around it. The buffer is then cut to the length actually built.
    Bytes f(2 * payload.size() + 16);
    f.resize(hdlc_build_frame(h, f.data(), f.size()));
    return f;
}

// A full channel: 8 packet services and 2 stream services whose pipes are kept topped up (the pipe
// threads' work, outside the timing).
void BM_RlsBlockFullChannel(benchmark::State& state)
{
    const RlsChannelSizes sizes{12000, 4000, 16100};
    BwMgr bw;
    bw.SetChannelConfig(1, sizes);
    std::mt19937 rng(1);
    // bw is handed raw pointers while this vector keeps ownership, so the pipes have to stay alive
    // through every SendRlsData call.
    std::vector<std::unique_ptr<CDataPipeLink>> pipes;
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; ++i)
    {
        const bool stream = i >= 8;
        // The shares add up to the first two channel sizes: 8 x 1500 = 12000 and 2 x 2000 = 4000.
        const int bwBytes = stream ? 2000 : 1500;
        pipes.push_back(std::make_unique<CDataPipeLink>(1, bwBytes, 100 + i, stream ? 1 : 0, false));
        bw.AddDataService(pipes.back().get());
        frames.push_back(Frame(RandomBytes(rng, stream ? 900 : 700), 100 + i));
    }
    Bytes out(20000);
    for (auto _ : state)
    {
        state.PauseTiming();
        // Queues copies, so the one prepared frame per pipe can be used again in each iteration.
        for (size_t i = 0; i < pipes.size(); ++i)
            while (pipes[i]->IsBelowLowWater())
                pipes[i]->QueueFrame(Bytes(frames[i]));
        state.ResumeTiming();
        benchmark::DoNotOptimize(bw.SendRlsData(1, sizes.totalSize, sizes, out.data(), out.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizes.totalSize);
}
BENCHMARK(BM_RlsBlockFullChannel);

// Same sizes as the full channel but nothing to carry, which gives the base cost of a block; the
// difference between the two is the cost of the services.
void BM_RlsBlockNoServices(benchmark::State& state)
{
    const RlsChannelSizes sizes{12000, 4000, 16100};
    BwMgr bw;
    bw.SetChannelConfig(1, sizes);
    Bytes out(20000);
    for (auto _ : state)
        benchmark::DoNotOptimize(bw.SendRlsData(1, sizes.totalSize, sizes, out.data(), out.size()));
}
BENCHMARK(BM_RlsBlockNoServices);

// One core PDU of codec mode 0 filled with its 32 frames (queued outside the timing), with and
// without conditional access.
void BM_PduFull(benchmark::State& state)
{
    const int pduSize = static_cast<int>(state.range(0));
    const bool ca = state.range(1) != 0;
    // Declared before the builder, which receives its address, so it is destroyed after it.
    PsdByteQue psd;
    const Bytes psdContent(60, 0x41);
    psd.SetContent(psdContent.data(), static_cast<int>(psdContent.size()), true);
    PDUBuilder b;
    PduConfig cfg;
    cfg.corePduSize = pduSize;
    cfg.conditionalAccess = ca;
    if (!b.InitTransport(cfg, &psd))
    {
        state.SkipWithError("init failed");
        return;
    }
    // Set in both variants, so the configuration flag alone separates the runs with and without
    // conditional access.
    b.SetKeys(1, 0xFFFFFFF0u, "00112233445566778899aabbccddeeff", 0xFFFFFFF8u,
              "ffeeddccbbaa99887766554433221100");
    b.SetAlfn(1, 0);
    std::mt19937 rng(2);
    const Bytes frame = RandomBytes(rng, static_cast<size_t>(b.BytesPerFrame(0)) - 1);
    Bytes out(PDUT_MAX_PDU_SIZE);
    size_t total = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Tops the queue up to 32 frames again, so every timed build starts from the same fill.
        while (b.FrameCount(0) < 32)
            b.QueueFrames(frame.data(), frame.size(), nullptr, 0);
        state.ResumeTiming();
        const size_t n = b.BuildNext(out.data(), out.size());
        benchmark::DoNotOptimize(n);
        // Adds the lengths really built rather than pduSize, so the throughput follows the output.
        total += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PduFull)->Args({1486, 0})->Args({1486, 1})->Args({6000, 0})->Args({6000, 1});

void BM_ScramblePacket(benchmark::State& state)
{
    CSkarvel s;
    unsigned char cw[16] = {1, 2, 3};
    s.SetCW(cw, 16);
    std::mt19937 rng(3);
    Bytes p = RandomBytes(rng, static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        // Works in place, so each pass takes the previous pass's output as its input; the length
        // stays the same.
        s.Encrypt(p.data(), p.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScramblePacket)->Arg(64)->Arg(1500);

void BM_HdlcBuildFrame(benchmark::State& state)
{
    std::mt19937 rng(4);
    const Bytes payload = RandomBytes(rng, 1500);
    HdlcFrameHeader h;
    h.port = 7;
    h.payload = payload.data();
    h.payloadLength = payload.size();
    // 1500 payload bytes can grow to 3000 when all are escaped, so 4000 leaves space for the
    // framing too.
    Bytes out(4000);
    for (auto _ : state)
        benchmark::DoNotOptimize(hdlc_build_frame(h, out.data(), out.size()));
    // Counts payload bytes, not the longer escaped output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1500);
}
BENCHMARK(BM_HdlcBuildFrame);
} // namespace
