/*
 * Measures how two channels differ in level and in correlation over bands of filterbank channels,
 * and codes both as variable-length bit strings. For each frame saPanEncFrame pushes new
 * measurements into slot 0 of a short history, writeSaPanData quantises and codes the oldest slot
 * into the encoder's own bit buffer, and copySaPanData hands those bits on. What is written was
 * therefore measured delay calls earlier. The previous frame's indexes and sent flags persist
 * between writes, since a frame may be coded as differences from the one before it.
 */
#include "PanningEncoder.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace
{

// createSaPanEnc returns the address of this record for a refused argument and for a failed
// allocation alike; null means success.
const ErrorRecord kError = ENCODER_ERROR_RECORD;

// Band b runs from kIidBands[b] up to but not including kIidBands[b + 1], so the last band takes
// channels 32 to 63.
const int kIidBands[SAPAN_IID_BANDS + 1] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                            11, 12, 13, 14, 15, 18, 22, 26, 32, 64};
// Each edge is also an edge of kIidBands, so an icc band holds whole iid bands; the weighting in
// saPanEncFrame relies on it. Channels from 22 up have no icc.
const int kIccBands[SAPAN_ICC_BANDS + 1] = {0, 1, 2, 3, 5, 7, 10, 13, 22};

const float kIccThresholds[2][7] = {
    {0.0501f, 0.0706f, 0.0995f, 0.1399f, 0.1957f, 0.2713f, 0.3699f},
    {0.1778f, 0.2818f, 0.4467f, 0.5623f, 0.7079f, 0.8913f, 1.0f},
};
const float kIidThresholds[5][7] = {
    {0.083f, 0.2491f, 0.4153f, 0.5814f, 0.7474f, 0.9136f, 1.1627f},
    {0.083f, 0.2491f, 0.4983f, 0.8305f, 1.1627f, 1.578f, 2.0762f},
    {0.1661f, 0.4983f, 0.8305f, 1.2457f, 1.8271f, 2.4914f, 3.1558f},
    {0.1661f, 0.5814f, 1.1627f, 1.8271f, 2.5745f, 3.4049f, 4.2355f},
    {0.1661f, 0.5814f, 1.2458f, 2.0762f, 2.9897f, 4.0694f, 5.232f},
};

// Codes as bit strings by value + lav.
const char* const kIidTime[29] = {"111111111111111000",
                                  "111111111111111001",
                                  "111111111111111010",
                                  "111111111111111011",
                                  "111111111111100",
                                  "1111111111111100",
                                  "11111111111100",
                                  "1111111111100",
                                  "111111111100",
                                  "11111111100",
                                  "11111110",
                                  "111110",
                                  "1110",
                                  "10",
                                  "0",
                                  "110",
                                  "11110",
                                  "1111110",
                                  "111111110",
                                  "11111111101",
                                  "111111111101",
                                  "1111111111101",
                                  "11111111111101",
                                  "1111111111111101",
                                  "111111111111101",
                                  "111111111111111100",
                                  "111111111111111101",
                                  "111111111111111110",
                                  "111111111111111111"};
const char* const kIidFreq[29] = {"1111111111111100",
                                  "111111111111010",
                                  "1111111111111101",
                                  "111111111111011",
                                  "1111111111100",
                                  "11111111111010",
                                  "111111111100",
                                  "111111110",
                                  "111111100",
                                  "11111100",
                                  "1111100",
                                  "111100",
                                  "11100",
                                  "10",
                                  "0",
                                  "110",
                                  "11101",
                                  "111101",
                                  "1111101",
                                  "11111101",
                                  "111111101",
                                  "1111111110",
                                  "111111111101",
                                  "11111111111011",
                                  "11111111111100",
                                  "111111111111100",
                                  "1111111111111110",
                                  "111111111111101",
                                  "1111111111111111"};
const char* const kIccTime[15] = {"11111110", "1111110", "1111100", "111100",    "11100",
                                  "1100",     "100",     "0",       "101",       "1101",
                                  "11101",    "111101",  "1111101", "111111110", "111111111"};
const char* const kIccFreq[15] = {"1111110", "1111111", "111101", "111100", "11011",  "1100",   "1011", "0",
                                  "1010",    "11010",   "11100",  "111010", "111011", "111110", "100"};

int codeLength(const char* const* table, int lav, int value)
{
    if (value < -lav || value > lav)
        return 1000; // never chosen: the indexes stay within -7..7 and their differences within the tables
    int n = 0;
    while (table[value + lav][n] != '\0')
        ++n;
    return n;
}

// Packs the string first character first, so "110" goes out as the value 6 in 3 bits; passing the
// length keeps leading zeros. There is no range check here: value must lie within -lav..lav. The
// longest code has 18 characters, which fits the 32-bit word.
void putCode(BitBuffer* buffer, const char* const* table, int lav, int value)
{
    const char* code = table[value + lav];
    uint32_t bits = 0;
    int n = 0;
    for (; code[n] != '\0'; ++n)
        bits = (bits << 1) | static_cast<uint32_t>(code[n] - '0');
    bitBufferPutBits(buffer, bits, n);
}

// Returns 0 to 7, the number of thresholds below the value. In band 1, 0.5 passes 0.4467 but not
// 0.5623 and gives 3.
int quantiseIcc(float value, int band)
{
    const float* t = kIccThresholds[band == 0 ? 0 : 1];
    if (value <= t[0])
        return 0;
    if (value >= t[6])
        return 7;
    // The first return has already dealt with values up to t[0], so the search stops at i = 0 at
    // the latest.
    int i = 6;
    while (!(t[i] < value))
        --i;
    return i + 1;
}

// Returns -7 to 7, with steps that widen in the higher bands: a value of 1.0 gives 6 in band 0 but
// only 2 in band 19.
int quantiseIid(float value, int band)
{
    const float* t = kIidThresholds[band == 0 ? 0 : band <= 9 ? 1 : band <= 13 ? 2 : band <= 16 ? 3 : 4];
    if (value >= -t[0] && value <= t[0])
        return 0;
    if (value > 0)
    {
        if (value >= t[6])
            return 7;
        int i = 6;
        while (!(t[i] < value))
            --i;
        return i + 1;
    }
    if (value <= -t[6])
        return -7;
    // Compares with >= where the positive side uses <, so a value exactly on an inner threshold
    // goes to the larger magnitude here and to the smaller one there: in band 0, 0.4153 gives 2
    // and -0.4153 gives -3.
    int i = 6;
    while (!(-t[i] >= value))
        --i;
    return -(i + 1);
}

// Chooses and writes one kind of parameter; returns whether it was sent.
void codeKind(const int* index, int* prevIndex, int* prevSent, int n, int enabled, int sendHeader,
              const char* const* timeTable, const char* const* freqTable, int lav, bool* present,
              bool* timeCoded, int* deltas)
{
    // Both codings are priced in full before one is chosen, and a tie goes to frequency. With
    // three icc bands at 2, 2, 3 after 2, 2, 2, the time differences 0, 0, 1 cost 1 + 1 + 3 = 5
    // bits and the frequency ones 2, 0, 1 cost 5 + 1 + 4 = 10, so time wins. A header rules time
    // out, as a reader starting there has no earlier frame.
    int dt[SAPAN_IID_BANDS], df[SAPAN_IID_BANDS];
    int bitsT = 0, bitsF = 0;
    bool any = false;
    for (int b = 0; b < n; ++b)
    {
        dt[b] = index[b] - prevIndex[b];
        // The first band has no lower neighbour and carries its index itself, which makes a
        // frequency-coded frame readable alone.
        df[b] = b == 0 ? index[0] : index[b] - index[b - 1];
        bitsT += codeLength(timeTable, lav, dt[b]);
        bitsF += codeLength(freqTable, lav, df[b]);
        any = any || index[b] != 0;
        // Must follow the time difference above, which needs the old index. It is updated even
        // when the kind is not sent.
        prevIndex[b] = index[b];
    }
    *present = enabled != 0 && any;
    // A frame that does not carry the kind leaves a reader free to take it as zeros or as held, so
    // the next frame that carries it starts over in frequency.
    *timeCoded = bitsT < bitsF && sendHeader == 0 && *prevSent != 0;
    *prevSent = *present ? 1 : 0;
    // Filled even when the kind is absent; the caller then writes none of them.
    for (int b = 0; b < n; ++b)
        deltas[b] = *timeCoded ? dt[b] : df[b];
}

} // namespace

const ErrorRecord* createSaPanEnc(SbrPanningEncoder** enc, int sampleRate, int numQmfChannels,
                                  int slotsPerFrame, int bufferLagFrames, int iccEnabled, int iidEnabled)
{
    *enc = nullptr;
    // A lag of at most 3 keeps delay at 4 or less, so the history never needs more than the five
    // slots set up below. At least 64 channels are required because saPanEncFrame reads 64 in each
    // time slot.
    if ((sampleRate != 32000 && sampleRate != 44100 && sampleRate != 48000) || numQmfChannels < 64 ||
        slotsPerFrame <= 0 || bufferLagFrames < 0 || bufferLagFrames > 3)
        return &kError;
    SbrPanningEncoder* e = new (std::nothrow) SbrPanningEncoder{};
    if (e == nullptr)
        return &kError;
    e->numQmfChannels = numQmfChannels;
    e->slotsPerFrame = slotsPerFrame;
    e->iidEnabled = iidEnabled;
    e->iccEnabled = iccEnabled;
    e->delay = bufferLagFrames + 1;
    e->bitBuffer = bitBufferCreate(SAPAN_BUFFER_BYTES * 8);
    // Frame h starts at h * SAPAN_ICC_BANDS, with slot 0 the newest. The zeros quantise to index
    // 0, so the first writes, made before a measurement has reached the oldest slot, send neither
    // kind.
    e->icc = new (std::nothrow) float[static_cast<size_t>(e->delay + 1) * SAPAN_ICC_BANDS]{};
    e->iid = new (std::nothrow) float[static_cast<size_t>(e->delay + 1) * SAPAN_IID_BANDS]{};
    if (e->bitBuffer == nullptr || e->icc == nullptr || e->iid == nullptr)
    {
        // Releases whichever allocations succeeded along with the struct; the caller's pointer is
        // still null from the start of the function.
        destroySaPanEnc(&e);
        return &kError;
    }
    // One envelope spanning the whole frame in each slot. The borders are the same in all five, so
    // saPanEncFrame has no need to shift them.
    for (int h = 0; h < 5; ++h)
    {
        e->numEnvelopes[h] = 1;
        e->borders[0][h] = 0;
        e->borders[1][h] = slotsPerFrame;
    }
    *enc = e;
    return nullptr;
}

void destroySaPanEnc(SbrPanningEncoder** enc)
{
    // Accepts null and an encoder already destroyed through the same pointer, since the pointer is
    // cleared at the end.
    if (enc == nullptr || *enc == nullptr)
        return;
    bitBufferDelete(&(*enc)->bitBuffer);
    delete[](*enc)->icc;
    delete[](*enc)->iid;
    delete *enc;
    *enc = nullptr;
}

void saPanEncFrame(SbrPanningEncoder* enc, float* const* imag0, float* const* real0, float* const* imag1,
                   float* const* real1)
{
    const int d = enc->delay;
    // Runs from the oldest slot down, so each is copied before it is overwritten; the other
    // direction would spread slot 0 over the whole history.
    for (int h = d; h >= 1; --h)
    {
        enc->frameInfoFlag[h] = enc->frameInfoFlag[h - 1];
        enc->frameInfoSel[h] = enc->frameInfoSel[h - 1];
        enc->numEnvelopes[h] = enc->numEnvelopes[h - 1];
        for (int b = 0; b < SAPAN_ICC_BANDS; ++b)
            enc->icc[h * SAPAN_ICC_BANDS + b] = enc->icc[(h - 1) * SAPAN_ICC_BANDS + b];
        for (int b = 0; b < SAPAN_IID_BANDS; ++b)
            enc->iid[h * SAPAN_IID_BANDS + b] = enc->iid[(h - 1) * SAPAN_IID_BANDS + b];
    }
    enc->frameInfoFlag[0] = 0;
    enc->frameInfoSel[0] = 0;
    enc->numEnvelopes[0] = 1;

    // Energies of the two channels and the real part of their cross product, summed over the frame
    // for each filterbank channel.
    float p0[64] = {}, p1[64] = {}, x[64] = {};
    for (int t = 0; t < enc->slotsPerFrame; ++t)
    {
        for (int k = 0; k < 64; ++k)
        {
            p0[k] += real0[t][k] * real0[t][k] + imag0[t][k] * imag0[t][k];
            p1[k] += real1[t][k] * real1[t][k] + imag1[t][k] * imag1[t][k];
            x[k] += real0[t][k] * real1[t][k] + imag0[t][k] * imag1[t][k];
        }
    }
    float* iid = enc->iid;
    float* icc = enc->icc;
    for (int b = 0; b < SAPAN_IID_BANDS; ++b)
    {
        float e0 = 0.0f, e1 = 0.0f;
        for (int k = kIidBands[b]; k < kIidBands[b + 1]; ++k)
        {
            e0 += p0[k];
            e1 += p1[k];
        }
        // Close to the base-2 logarithm of the amplitude ratio: four times the energy in channel 0
        // gives about 1, and a louder channel 1 gives a negative value. The added ones make two
        // silent channels come out near 0, and the 0.0001 keeps the logarithm finite, at about
        // -13.3 or above.
        iid[b] = enc->iidEnabled ? 1.4427f * std::log(std::sqrt((e0 + 1.0f) / (1.0f + e1)) + 0.0001f) : 0.0f;
    }
    // These caps also bound the index quantiseIcc can return for a measured value: 4 in band 0, 3
    // in band 1 and 5 in the others.
    static const float kIccLimit[SAPAN_ICC_BANDS] = {0.15f, 0.5f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f};
    for (int j = 0; j < SAPAN_ICC_BANDS; ++j)
    {
        if (!enc->iccEnabled)
        {
            icc[j] = 0.0f;
            continue;
        }
        // The iid values must already be computed for this frame, as w is built from them.
        float sx = 0.0f, s0 = 0.0f, s1 = 0.0f, w = 0.0f;
        for (int k = kIccBands[j]; k < kIccBands[j + 1]; ++k)
        {
            sx += x[k];
            s0 += p0[k];
            s1 += p1[k];
            int b = 0;
            while (kIidBands[b + 1] <= k)
                ++b;
            // Each channel adds its share of its iid band, so w ends as the sum of the iid bands
            // inside: for the last icc band, channels 13 to 21, that is iid[13] to iid[16].
            w += iid[b] / static_cast<float>(kIidBands[b + 1] - kIidBands[b]);
        }
        // Near 0 for identical channels, 1 for uncorrelated ones and up to 2 for opposite ones.
        // The small term avoids dividing by zero in silence, where the value is 1.
        float value = 1.0f - sx / (std::sqrt(s0 * s1) + 0.0001f);
        // A level difference already sent lowers the weight: the factor is 2 at w = 0 and 0.5 at w
        // = 1.5. With iid off it is a fixed 4.
        value *= enc->iidEnabled ? 1.0f / (std::fabs(w) + 0.5f) : 4.0f;
        icc[j] = value > kIccLimit[j] ? kIccLimit[j] : value;
    }
}

int writeSaPanData(SbrPanningEncoder* enc, int sendHeader)
{
    BitBuffer* out = enc->bitBuffer;
    // The last frame's bits must have left the buffer first. Refusing before codeKind runs leaves
    // the previous indexes and sent flags as they were.
    if (bitBufferGetBitCount(out) != 0)
        return -1;
    const int d = enc->delay;
    int iccIndex[SAPAN_ICC_BANDS], iidIndex[SAPAN_IID_BANDS];
    for (int j = 0; j < SAPAN_ICC_BANDS; ++j)
        iccIndex[j] = quantiseIcc(enc->icc[d * SAPAN_ICC_BANDS + j], j);
    for (int b = 0; b < SAPAN_IID_BANDS; ++b)
        iidIndex[b] = quantiseIid(enc->iid[d * SAPAN_IID_BANDS + b], b);

    bool iccPresent, iccTime, iidPresent, iidTime;
    int iccDelta[SAPAN_IID_BANDS], iidDelta[SAPAN_IID_BANDS];
    // Called even for a disabled kind, so that its history and sent flag stay current.
    codeKind(iccIndex, enc->prevIccIndex, &enc->prevIccSent, SAPAN_ICC_BANDS, enc->iccEnabled, sendHeader, kIccTime, kIccFreq, 7,
             &iccPresent, &iccTime, iccDelta);
    codeKind(iidIndex, enc->prevIidIndex, &enc->prevIidSent, SAPAN_IID_BANDS, enc->iidEnabled, sendHeader, kIidTime, kIidFreq,
             14, &iidPresent, &iidTime, iidDelta);

    // Both presence flags come before either payload, so a frame with nothing to send still takes
    // two bits.
    bitBufferPutBits(out, iccPresent ? 1 : 0, 1);
    bitBufferPutBits(out, iidPresent ? 1 : 0, 1);
    if (iccPresent)
    {
        // Tells the reader which table and which kind of difference follow, so it must agree with
        // the table picked in the loop below.
        bitBufferPutBits(out, iccTime ? 1 : 0, 1);
        for (int j = 0; j < SAPAN_ICC_BANDS; ++j)
            putCode(out, iccTime ? kIccTime : kIccFreq, 7, iccDelta[j]);
    }
    if (iidPresent)
    {
        bitBufferPutBits(out, iidTime ? 1 : 0, 1);
        for (int b = 0; b < SAPAN_IID_BANDS; ++b)
            putCode(out, iidTime ? kIidTime : kIidFreq, 14, iidDelta[b]);
    }
    return bitBufferGetBitCount(out);
}

int copySaPanData(SbrPanningEncoder* enc, BitBuffer* buffer)
{
    if (enc == nullptr)
        return 0;
    // Read before the buffer is touched, because the count is returned even when a null
    // destination discards the bits.
    const int n = bitBufferGetBitCount(enc->bitBuffer);
    if (buffer != nullptr)
        bitBufferCopyBits(buffer, enc->bitBuffer, n);
    else
        bitBufferReset(enc->bitBuffer);
    return n;
}
