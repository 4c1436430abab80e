// Runs one audio pipe against a broker peer on 127.0.0.1 and plays the mux thread's part: clocks
// the program and takes its PDUs, core and enhanced, in the order given, into a file. The encoder
// is a stand-in whose frames are cut from the PCM block, so the peer can predict every frame.
//   corvane_audio_pipe_driver <port> <codec mode> <core pdu> <enhanced pdu> <ca 0|1> <core pdus>
//                             <order: core|enhanced-first> <outfile>
#include "SPSPipeReceptor.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
struct StandIn
{
    int32_t max[2];
    int blocks = 0;
};

EncoderState* Open(const int32_t*, const int32_t* maxBytes, const int32_t*, float* bandwidth, int32_t,
                   int32_t* delay)
{
    auto* s = new StandIn{{maxBytes[0], maxBytes[1]}};
    *bandwidth = 15000.0f;
    *delay = 16384 + 2048;
    return reinterpret_cast<EncoderState*>(s);
}

// Core frame i: the first max - (i % 7) bytes of the block; enhanced: its last max - (i % 5) bytes.
int Encode(EncoderState* handle, const int16_t* pcm, int32_t frames, uint8_t* const out[2],
           const int32_t cap[2], int32_t outBytes[2], const int32_t*, const int32_t*, int32_t*, int32_t*,
           int32_t*)
{
    auto* s = reinterpret_cast<StandIn*>(handle);
    if (frames != 2048)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm);
    const int32_t core = s->max[0] - s->blocks % 7;
    if (core > cap[0])
        return 0;
    std::memcpy(out[0], bytes, static_cast<size_t>(core));
    outBytes[0] = core;
    outBytes[1] = 0;
    if (s->max[1] > 0)
    {
        const int32_t enh = s->max[1] - s->blocks % 5;
        std::memcpy(out[1], bytes + 8192 - enh, static_cast<size_t>(enh));
        outBytes[1] = enh;
    }
    ++s->blocks;
    return 1;
}

int Close(EncoderState* handle)
{
    delete reinterpret_cast<StandIn*>(handle);
    return 1;
}

bool TakePdu(ContentQue& queue, std::vector<uint8_t>& pdu, SPSPipeReceptor& pipe)
{
    for (int i = 0; i < 3000; ++i)
    {
        queue.GetSize(); // as the mux does at each request: wakes the pipe when low
        if (queue.Pop(pdu))
            return true;
        if (pipe.PduQueue().PipeEnded())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 9)
    {
        std::fprintf(stderr, "usage: %s port mode corePdu enhancedPdu ca corePdus order outfile\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    AudioPipeRequest r;
    r.programID = 3;
    r.codecMode = std::atoi(argv[2]);
    r.corePduSize = std::atoi(argv[3]);
    r.enhancedPduSize = std::atoi(argv[4]);
    r.ca = std::atoi(argv[5]) != 0;
    r.genreID = 5;
    r.coreChannel = 0;
    r.enhancedChannel = r.enhancedPduSize > 0 ? 1 : -1;
    const int corePdus = std::atoi(argv[6]);
    const bool enhancedFirst = std::strcmp(argv[7], "enhanced-first") == 0;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        std::perror("connect");
        return 3;
    }
    EncoderEntryPoints api;
    api.open = Open;
    api.encode = Encode;
    api.close = Close;
    auto pipe = std::make_unique<SPSPipeReceptor>(fd, r, api);
    if (!pipe->InitEncoder())
        return 4;
    pipe->SetConfigMode(1);
    if (!pipe->StartService())
        return 5;
    std::ofstream out(argv[8], std::ios::binary);
    uint32_t alfn = 1000;
    std::vector<uint8_t> pdu;
    int written = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < corePdus; ++n)
    {
        // One core PDU per 32 frames; the enhanced channel takes eight PDUs in that time.
        pipe->SetAlfn(alfn, 0);
        pipe->SetAlfn(alfn, 2);
        ++alfn;
        auto takeEnhanced = [&]
        {
            for (int e = 0; r.enhancedChannel >= 0 && e < 8; ++e)
                if (TakePdu(pipe->EnhancedPduQueue(), pdu, *pipe))
                {
                    out.write(reinterpret_cast<const char*>(pdu.data()),
                              static_cast<std::streamsize>(pdu.size()));
                    ++written;
                }
        };
        if (enhancedFirst)
            takeEnhanced();
        if (!TakePdu(pipe->PduQueue(), pdu, *pipe))
            break;
        if (n == 0)
            std::printf("first-pdu-ms %lld\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()));
        out.write(reinterpret_cast<const char*>(pdu.data()), static_cast<std::streamsize>(pdu.size()));
        ++written;
        if (!enhancedFirst)
            takeEnhanced();
    }
    pipe->StopService(2000);
    std::printf("pdus %d gap-pcm %zu\n", written, pipe->PcmHeld());
    return 0;
}
