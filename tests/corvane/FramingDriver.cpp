// Produces RLS blocks and audio PDUs from deterministic content, with a JSON manifest of what went
// in, for the independent Python decoder to check.
//   corvane_framing_driver rls <outdir> <seed>
//   corvane_framing_driver pdu <outdir> <codec mode> <ca 0|1> <seed>
#include "BwMgr.h"
#include "DataPipeLink.h"
#include "Hdlc.h"
#include "PDUBuilder.h"
#include "PsdByteQue.h"
#include "skarvel/Skarvel.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b)
    {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// The same seed and order of calls give the same content. The plain value is drawn only when the
// pick is above 1, so an added or moved call changes what is drawn after it.
Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    // Flag and escape bytes are made frequent so that escaping is exercised.
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 9);
    for (auto& v : b)
    {
        const int p = pick(rng);
        v = p == 0 ? 0x7E : p == 1 ? 0x7D : static_cast<uint8_t>(byte(rng));
    }
    return b;
}

// Send state of one service. The link is borrowed and must outlive the script; cw, ecm and keySeq
// keep their defaults unless the service has conditional access.
struct PipeScript
{
    CDataPipeLink* link;
    std::vector<Bytes> packets; // unscrambled payloads, in order
    size_t next = 0;
    uint16_t seq = 1;
    Bytes cw;
    Bytes ecm;
    uint8_t keySeq = 0;
    CSkarvel skarvel;
};

// Moves one packet from the script to the link's queue; false means the script is used up. A frame
// that cannot be built ends the process with status 2.
bool QueueNext(PipeScript& p)
{
    if (p.next >= p.packets.size())
        return false;
    // A copy, because scrambling works in place and the manifest must list the clear bytes.
    Bytes payload = p.packets[p.next++];
    HdlcFrameHeader h;
    h.port = static_cast<uint16_t>(p.link->Port());
    h.sequence = p.seq++;
    if (p.link->ConditionalAccess())
    {
        p.skarvel.Encrypt(payload.data(), payload.size());
        h.type = HDLC_TYPE_SCRAMBLED;
        h.keySequence = p.keySeq;
        h.ecm = p.ecm.data();
        h.ecmLength = static_cast<uint8_t>(p.ecm.size());
    }
    h.payload = payload.data();
    h.payloadLength = payload.size();
    // Escaping can double a payload, so a 150-byte packet may take 300 bytes; the rest is room for
    // what surrounds it.
    const size_t capacity = 2 * static_cast<size_t>(p.link->Bandwidth()) + p.link->Allowance() + 23;
    Bytes frame(capacity);
    const size_t n = hdlc_build_frame(h, frame.data(), frame.size());
    if (n == 0)
    {
        std::fprintf(stderr, "frame did not fit\n");
        std::exit(2);
    }
    frame.resize(n);
    p.link->QueueFrame(std::move(frame));
    return true;
}

// Returns 0 when done, 3 when a service is refused and 4 when a block has another size than asked.
int RunRls(const std::string& dir, unsigned seed)
{
    std::mt19937 rng(seed);
    const RlsChannelSizes sizes{600, 300, 1000};
    BwMgr bw;
    bw.SetChannelConfig(1, sizes);

    struct ServiceSetup
    {
        int port, bwBytes, type;
        bool ca;
        int count, maxLen;
    };
    const ServiceSetup setups[] = {{100, 200, 0, false, 60, 200}, {101, 150, 0, true, 60, 150},
                          {32, 50, 0, false, 30, 40},    {102, 120, 0, false, 40, 120},
                          {200, 300, 1, false, 50, 120}, {201, 100, 1, true, 30, 45}};
    // Both vectors hold pointers, so links and scripts keep their addresses while the vectors
    // grow; the scripts point at the links.
    std::vector<std::unique_ptr<CDataPipeLink>> links;
    std::vector<std::unique_ptr<PipeScript>> scripts;
    for (const ServiceSetup& s : setups)
    {
        links.push_back(std::make_unique<CDataPipeLink>(1, s.bwBytes, s.port, s.type, s.ca));
        auto p = std::make_unique<PipeScript>();
        p->link = links.back().get();
        std::uniform_int_distribution<int> len(1, s.maxLen);
        for (int i = 0; i < s.count; ++i)
            p->packets.push_back(RandomBytes(rng, static_cast<size_t>(len(rng))));
        if (s.ca)
        {
            p->cw = RandomBytes(rng, 16);
            p->ecm = RandomBytes(rng, 20);
            p->keySeq = 7;
            p->skarvel.SetCW(p->cw.data(), 16);
        }
        if (!bw.AddDataService(p->link))
            return 3;
        scripts.push_back(std::move(p));
    }

    std::ofstream blocks(dir + "/blocks.bin", std::ios::binary);
    Bytes block(2000);
    int idle = 0;
    int written = 0;
    bool stopped = false;
    // Once pending is false it stays false, since nothing refills the scripts, so idle counts the
    // blocks built after the queues ran empty. The stop comes at idle 4 and the loop ends after
    // the block with idle 12, which leaves 9 blocks and Upkeep calls for the stop notices. The
    // 5000 ends a run that does not drain.
    for (int b = 0; b < 5000 && idle < 12; ++b)
    {
        bool pending = false;
        for (auto& p : scripts)
        {
            while (p->link->IsBelowLowWater() && QueueNext(*p))
            {
            }
            pending = pending || p->next < p->packets.size() || p->link->QueuedFrames() > 0;
        }
        if (!pending)
        {
            ++idle;
            if (idle == 4 && !stopped)
            {
                // Two services end; their stop notices must reach the encoder and retire them.
                links[0]->SetStopped();
                links[4]->SetStopped();
                stopped = true;
            }
        }
        const int n = bw.SendRlsData(1, sizes.totalSize, sizes, block.data(), block.size());
        if (n != sizes.totalSize)
            return 4;
        blocks.write(reinterpret_cast<const char*>(block.data()), n);
        ++written;
        bw.Upkeep();
    }

    std::ofstream m(dir + "/manifest.json");
    // Only services that reached IsDelete are listed, and the comma appears only when both did, as
    // in 100,200.
    m << "{\"packet_size\":" << sizes.packetSize << ",\"stream_size\":" << sizes.streamSize
      << ",\"total_size\":" << sizes.totalSize << ",\"blocks\":" << written << ",\"removed\":["
      << (links[0]->IsDelete() ? "100" : "") << (links[0]->IsDelete() && links[4]->IsDelete() ? "," : "")
      << (links[4]->IsDelete() ? "200" : "") << "],\"pipes\":[";
    for (size_t i = 0; i < scripts.size(); ++i)
    {
        const PipeScript& p = *scripts[i];
        m << (i ? "," : "") << "{\"port\":" << p.link->Port() << ",\"stream_type\":" << p.link->StreamType()
          << ",\"ca\":" << (p.link->ConditionalAccess() ? "true" : "false") << ",\"cw\":\"" << Hex(p.cw)
          << "\",\"ecm\":\"" << Hex(p.ecm) << "\",\"key_seq\":" << int(p.keySeq) << ",\"packets\":[";
        for (size_t k = 0; k < p.packets.size(); ++k)
            m << (k ? "," : "") << "\"" << Hex(p.packets[k]) << "\"";
        m << "]}";
    }
    m << "]}\n";
    return 0;
}

// Returns 0 when done, 3 when the transport setup is refused, 4 when the keys are and 5 when no
// PDU is built.
int RunPdu(const std::string& dir, int mode, bool ca, unsigned seed)
{
    std::mt19937 rng(seed);
    PduConfig cfg;
    cfg.programNumber = 3;
    cfg.codecMode = mode;
    cfg.corePduSize = mode == 13 ? 400 : 1486;
    cfg.enhancedPduSize = 600;
    cfg.genre = 0x55;
    cfg.conditionalAccess = ca;

    PsdByteQue psd;
    const Bytes psdPayload = RandomBytes(rng, 40);
    HdlcFrameHeader h;
    h.port = 0x5203;
    h.sequence = 0;
    h.payload = psdPayload.data();
    h.payloadLength = psdPayload.size();
    Bytes psdFrame(10240);
    // The arguments are evaluated before resize runs, so the frame is built into the full 10240
    // bytes and then cut to its length.
    psdFrame.resize(hdlc_build_frame(h, psdFrame.data(), psdFrame.size()));
    psd.SetContent(psdFrame.data(), static_cast<int>(psdFrame.size()), true);

    PDUBuilder builder;
    if (!builder.InitTransport(cfg, &psd))
        return 3;
    // Drawn even without conditional access, so that the generator stands at the same point for
    // the audio frames with ca 0 and ca 1.
    const Bytes cw1 = RandomBytes(rng, 16), cw2 = RandomBytes(rng, 16);
    const uint32_t exp1 = 1005, exp2 = 100000;
    if (ca)
    {
        if (!builder.SetKeys(2, exp1, Hex(cw1).c_str(), exp2, Hex(cw2).c_str()))
            return 4;
    }
    builder.SetAlfn(1000, 0);

    const int frames = 400;
    const int bpf0 = builder.BytesPerFrame(0), bpf1 = builder.BytesPerFrame(1);
    // Lengths average about one nominal frame: with 40 bytes per frame they run from 1 to 80. If
    // bpf1 is 0 it is raised to 1, because a range from 1 to 0 is invalid.
    std::uniform_int_distribution<int> len0(1, 2 * bpf0), len1(1, 2 * (bpf1 > 0 ? bpf1 : 1));
    std::vector<Bytes> core, enh;
    for (int i = 0; i < frames; ++i)
    {
        core.push_back(RandomBytes(rng, static_cast<size_t>(len0(rng))));
        if (mode == 10)
            enh.push_back(RandomBytes(rng, static_cast<size_t>(len1(rng))));
    }

    std::ofstream out(dir + "/pdus.bin", std::ios::binary);
    std::vector<size_t> lengths;
    Bytes pdu(PDUT_MAX_PDU_SIZE);
    size_t queued = 0;
    int tailCalls = 0;
    // Each pass tops the builder up to 200 core frames and builds one PDU. From the pass that
    // queues the last frame on, 60 PDUs are built so that frames still held can go out.
    while (tailCalls < 60)
    {
        while (queued < core.size() && builder.FrameCount(0) < 200)
        {
            const Bytes* e = mode == 10 ? &enh[queued] : nullptr;
            builder.QueueFrames(core[queued].data(), core[queued].size(), e ? e->data() : nullptr,
                                e ? e->size() : 0);
            ++queued;
        }
        if (queued == core.size())
            ++tailCalls;
        const size_t n = builder.BuildNext(pdu.data(), pdu.size());
        if (n == 0)
            return 5;
        out.write(reinterpret_cast<const char*>(pdu.data()), static_cast<std::streamsize>(n));
        // The PDUs are written without separators, so the reader needs these lengths to find where
        // each one starts.
        lengths.push_back(n);
    }

    std::ofstream m(dir + "/manifest.json");
    // Program 3, genre 85 (0x55) and level 2 are literals here and must change together with cfg
    // and the SetKeys call.
    m << "{\"mode\":" << mode << ",\"ca\":" << (ca ? "true" : "false") << ",\"program\":3,\"genre\":85"
      << ",\"level\":2,\"cw1\":\"" << Hex(cw1) << "\",\"exp1\":" << exp1 << ",\"cw2\":\"" << Hex(cw2)
      << "\",\"exp2\":" << exp2 << ",\"core_pdu_size\":" << cfg.corePduSize
      << ",\"enhanced_pdu_size\":" << cfg.enhancedPduSize << ",\"psd_frame\":\"" << Hex(psdFrame)
      << "\",\"psd_payload\":\"" << Hex(psdPayload) << "\",\"lengths\":[";
    for (size_t i = 0; i < lengths.size(); ++i)
        m << (i ? "," : "") << lengths[i];
    m << "],\"core\":[";
    for (size_t i = 0; i < core.size(); ++i)
        m << (i ? "," : "") << "\"" << Hex(core[i]) << "\"";
    m << "],\"enh\":[";
    for (size_t i = 0; i < enh.size(); ++i)
        m << (i ? "," : "") << "\"" << Hex(enh[i]) << "\"";
    m << "]}\n";
    return 0;
}
} // namespace

// argc counts the program name, so rls needs 4 and pdu 6. A seed that is not a number reads as 0.
int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "rls" && argc == 4)
        return RunRls(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    if (what == "pdu" && argc == 6)
        return RunPdu(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) != 0,
                      static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
    std::fprintf(stderr,
                 "usage: corvane_framing_driver rls <outdir> <seed> | pdu <outdir> <mode> <ca> <seed>\n");
    return 1;
}
