// Test fixture: SBR payloads of a generated signal carried in ADTS frames around a silent core, so
// that standard decoders can be run over the payload alone.
//
// Usage: sbr_adts_probe OUT.aac KIND CHANNELS FRAMES [BITRATE [STEREO_MODE]]
//   KIND: noise, unbalanced, quiet-noise, silence, tone, sweep, clicks, square
//   STEREO_MODE 4 codes a two-channel input as one channel with the panning extension.
// Writes the 44100 Hz input (16-bit PCM, interleaved) to OUT.aac.pcm beside it.
#include "SbrEncoder.h"
#include "SbrRecords.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Generates a test signal frame by frame, encodes its SBR payload and wraps that in an ADTS frame
// whose core audio is silent. For each frame, main fills 2048 samples per channel, saves them as
// PCM, runs the encoder, then builds the raw block: core element, fill element with the payload,
// end marker, padding. The header comes last because it states the block's length, yet it is
// written to the file first. Copying the payload drains its buffer, so each encode call must be
// followed by exactly one copy. This type is the bit writer behind both the block and the header.
struct Bits
{
    std::vector<uint8_t> bytes;
    int bit = 0;
    void put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i)
        {
            // A byte is added only when its first bit arrives, and bits fill it from the top:
            // put(5, 3) on an empty writer leaves 0xA0.
            if (bit % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1u)
                bytes.back() |= static_cast<uint8_t>(0x80u >> (bit % 8));
            ++bit;
        }
    }
    void align()
    {
        while (bit % 8 != 0)
            put(0, 1);
    }
};

// An individual channel stream with nothing coded: long window, no bands.
void silentIcs(Bits& b)
{
    b.put(100, 8); // global gain
    b.put(0, 1);   // ics_reserved_bit
    b.put(0, 2);   // only long
    b.put(0, 1);   // window shape
    // With no scale factor bands there is no section, scale factor or spectral data, so the four
    // flags follow at once and the whole stream takes 22 bits.
    b.put(0, 6);   // max_sfb
    b.put(0, 1);   // predictor data
    b.put(0, 1);   // pulse data
    b.put(0, 1);   // tns data
    b.put(0, 1);   // gain control
}

void fillElement(Bits& b, BitBuffer* payload, int payloadBits)
{
    // The count covers the 4-bit type as well as the payload, rounded up to bytes: 130 payload
    // bits make 134, so 17 bytes with 2 zero bits at the end.
    const int total = 4 + payloadBits;
    const int count = (total + 7) / 8;
    b.put(6, 3);
    if (count < 15)
        b.put(static_cast<uint32_t>(count), 4);
    else
    {
        b.put(15, 4);
        // A reader adds the escape to 15 and subtracts 1, so 17 bytes are sent as 15 and then 3.
        // The 8-bit escape reaches 255, which limits the element to 269 bytes.
        b.put(static_cast<uint32_t>(count - 14), 8);
    }
    b.put(13, 4); // SBR data without CRC
    for (int i = 0; i < payloadBits; ++i)
        b.put(bitBufferGetBits(payload, 1), 1);
    for (int i = total; i < count * 8; ++i)
        b.put(0, 1);
}

float sample(const std::string& kind, long n, int channel, std::mt19937& rng)
{
    // Successive calls draw from one random sequence, so the two channels get different noise and
    // the result depends on the order of calls.
    static std::normal_distribution<float> dist(0.0f, 1.0f);
    const double t = static_cast<double>(n) / 44100.0;
    if (kind == "noise")
        return 3000.0f * dist(rng);
    if (kind == "unbalanced")
        return (channel ? 750.0f : 3000.0f) * dist(rng);
    if (kind == "quiet-noise")
        return 300.0f * dist(rng);
    if (kind == "tone")
        return 8000.0f * static_cast<float>(std::sin(2 * M_PI * (channel ? 11000.0 : 9000.0) * t));
    // The phase is quadratic in time, so the frequency rises as 200 + 4000t Hz: 4200 Hz after one
    // second.
    if (kind == "sweep")
        return 8000.0f * static_cast<float>(std::sin(2 * M_PI * (200.0 * t + 2000.0 * t * t)));
    if (kind == "clicks")
        return (n % 5000) < 64 ? 20000.0f * dist(rng) : 0.0f;
    // The level flips every 40 samples, a period of 80 or about 551 Hz.
    if (kind == "square")
        return (n / 40) % 2 ? 32767.0f : -32768.0f;
    // Silence, and also what any unknown kind gives.
    return 0.0f;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::fprintf(stderr, "usage: %s OUT.aac KIND CHANNELS FRAMES [BITRATE [STEREO_MODE]]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const std::string kind = argv[2];
    const int channels = std::atoi(argv[3]);
    const bool panning = argc > 6 && std::atoi(argv[6]) == SBR_PANNING;
    const int frames = std::atoi(argv[4]);
    const unsigned bitrate =
        argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : (channels == 2 ? 40000 : 24000);
    SbrConfig cfg{};
    // With panning the input stays at two channels while the encoder tuning and the stream use
    // one.
    const int coded = panning ? 1 : channels;
    if (channels < 1 || channels > 2 || frames < 1 || sbrInitConfig(&cfg, 0, 2, 1024) != 0 ||
        sbrApplyTuning(&cfg, bitrate, coded, 22050, 8, 24000, 0, 0, 0, 1) != 0)
    {
        std::fprintf(stderr, "no SBR tuning for %d channels at %u bit/s\n", channels, bitrate);
        return 2;
    }
    if (panning)
        cfg.panningMode = 1;
    else if (argc > 6)
        cfg.stereoMode = std::atoi(argv[6]);
    const int limit = sbrLimitStopFreq(cfg.startFreq, 44100, 0);
    if (limit < cfg.stopFreq)
        cfg.stopFreq = limit;
    cfg.startFreqCopy = cfg.startFreq;
    // Standard decoders do not expect the extra fixed bit of the compact layout.
    cfg.standardLayout = 1;
    PayloadBuffers* payload = createPayloadBuffers(4096);
    SbrEncoder* enc = nullptr;
    if (payload == nullptr || sbrOpen(&enc, &cfg, payload) != nullptr)
    {
        std::fprintf(stderr, "sbrOpen failed\n");
        return 1;
    }
    std::FILE* aac = std::fopen(out.c_str(), "wb");
    std::FILE* pcm = std::fopen((out + ".pcm").c_str(), "wb");
    if (aac == nullptr || pcm == nullptr)
    {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
    }
    std::mt19937 rng(11);
    std::vector<float> input(2048 * channels);
    std::vector<int16_t> pcmFrame(input.size());
    for (int f = 0; f < frames; ++f)
    {
        for (int i = 0; i < 2048; ++i)
            for (int c = 0; c < channels; ++c)
            {
                // The position runs on across frames, so tones and sweeps have no phase jump at a
                // frame border. The encoder gets the unclipped value; only the PCM copy is limited
                // to 16 bits.
                const float v = sample(kind, static_cast<long>(f) * 2048 + i, c, rng);
                input[i * channels + c] = v;
                pcmFrame[i * channels + c] =
                    static_cast<int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
            }
        std::fwrite(pcmFrame.data(), sizeof(int16_t), pcmFrame.size(), pcm);
        if (sbrEncodeFrame(enc, payload, input.data()) != nullptr)
        {
            std::fprintf(stderr, "frame %d failed\n", f);
            return 1;
        }
        Bits raw;
        if (coded == 1)
        {
            raw.put(0, 3);
            raw.put(0, 4);
            silentIcs(raw);
        }
        else
        {
            raw.put(1, 3);
            raw.put(0, 4);
            // Without a common window each of the two streams must carry its own window fields,
            // which silentIcs writes.
            raw.put(0, 1); // no common window
            silentIcs(raw);
            silentIcs(raw);
        }
        // The fill element has to come directly after the core element it extends.
        fillElement(raw, payload->buffer, payload->headerBits + payload->dataBits);
        raw.put(7, 3);
        raw.align();
        // The length includes the 7-byte header, and the block is already byte aligned, so its
        // byte count is exact.
        const int length = 7 + static_cast<int>(raw.bytes.size());
        Bits adts;
        adts.put(0xFFF, 12);
        adts.put(0, 1); // MPEG-4
        adts.put(0, 2);
        adts.put(1, 1); // no CRC
        adts.put(1, 2); // AAC LC
        adts.put(7, 4); // 22050 Hz core
        adts.put(0, 1);
        adts.put(static_cast<uint32_t>(coded), 3);
        adts.put(0, 4);
        adts.put(static_cast<uint32_t>(length), 13);
        adts.put(0x7FF, 11);
        adts.put(0, 2);
        std::fwrite(adts.bytes.data(), 1, adts.bytes.size(), aac);
        std::fwrite(raw.bytes.data(), 1, raw.bytes.size(), aac);
    }
    std::fclose(aac);
    std::fclose(pcm);
    // The last master border is the stop channel, and each channel is 44100 / 128 Hz wide: channel
    // 47 prints as 16192 Hz.
    std::printf("crossover %.1f Hz, stop %d Hz\n", static_cast<double>(payload->crossoverFreq),
                enc->common->masterTable[enc->common->numMasterBands] * 44100 / 128);
    sbrClose(&enc);
    destroyPayloadBuffers(&payload);
    return 0;
}
