#include "EnvelopeCoder.h"

#include <algorithm>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

constexpr int kOutOfRangeBits = 10000;

// Bits of one delta in a table; a delta beyond the LAV is limited and costs kOutOfRangeBits.
int deltaCost(int* delta, const SbrHuffTable* table)
{
    if (*delta < -table->lav || *delta > table->lav)
    {
        *delta = std::clamp(*delta, -table->lav, table->lav);
        return kOutOfRangeBits;
    }
    return table->lengths[*delta + table->lav];
}

} // namespace

const ErrorRecord* createEnvCoder(SbrEnvCoder** coder, const int* numBands, int deltaTimeEnable,
                                  float firstEnvFreqBias, float freqBiasIncrement)
{
    *coder = nullptr;
    SbrEnvCoder* c = new (std::nothrow) SbrEnvCoder{};
    if (c == nullptr)
        return &kError;
    c->prevValues = new (std::nothrow) int[SBR_MAX_FREQ_BANDS]{};
    if (c->prevValues == nullptr || setEnvCoderBands(c, numBands[0], numBands[1]) != nullptr)
    {
        destroyEnvCoder(c);
        return &kError;
    }
    c->deltaTimeEnable = deltaTimeEnable;
    c->firstEnvFreqBias = firstEnvFreqBias;
    c->freqBiasIncrement = freqBiasIncrement;
    *coder = c;
    return nullptr;
}

void destroyEnvCoder(SbrEnvCoder* coder)
{
    if (coder == nullptr)
        return;
    delete[] coder->prevValues;
    delete coder;
}

const ErrorRecord* setEnvCoderBands(SbrEnvCoder* coder, int lowBands, int highBands)
{
    // Every low band maps onto one to three high-resolution positions; anything else would index
    // outside the previous-values array.
    if (lowBands < 1 || highBands < lowBands || highBands > SBR_MAX_FREQ_BANDS || highBands > 3 * lowBands)
        return &kError;
    coder->numBands[0] = lowBands;
    coder->numBands[1] = highBands;
    coder->offset = 2 * lowBands - highBands;
    coder->prevValid = 0;
    return nullptr;
}

const ErrorRecord* setEnvCodingTables(SbrEnvData* envData, SbrEnvCoder* envCoder, SbrEnvCoder* noiseCoder,
                                      int ampRes, int /*coreCodecType*/)
{
    if (envData == nullptr || envCoder == nullptr || noiseCoder == nullptr || (ampRes != 0 && ampRes != 1))
        return &kError;
    const bool coarse = ampRes == 1;
    envData->ampRes = ampRes;
    envData->lav = coarse ? 31 : 60;
    envData->lavBalance = coarse ? 12 : 24;
    envData->startBits = coarse ? 6 : 7;
    envData->startBitsBalance = coarse ? 5 : 6;
    envData->envTime = coarse ? &t_huffman_env_3_0dB : &t_huffman_env_1_5dB;
    envData->envFreq = coarse ? &f_huffman_env_3_0dB : &f_huffman_env_1_5dB;
    envData->envTimeBalance = coarse ? &t_huffman_env_bal_3_0dB : &t_huffman_env_bal_1_5dB;
    envData->envFreqBalance = coarse ? &f_huffman_env_bal_3_0dB : &f_huffman_env_bal_1_5dB;
    envData->noiseTime = &t_huffman_noise_3_0dB;
    envData->noiseFreq = &f_huffman_env_3_0dB;
    envData->noiseTimeBalance = &t_huffman_noise_bal_3_0dB;
    envData->noiseFreqBalance = &f_huffman_env_bal_3_0dB;
    envData->noiseStartBits = 5;
    envData->noiseStartBitsBalance = 5;

    envCoder->timeTable = envCoder->timeTableCoupled = envData->envTime;
    envCoder->freqTable = envCoder->freqTableCoupled = envData->envFreq;
    envCoder->timeTableBalance = envData->envTimeBalance;
    envCoder->freqTableBalance = envData->envFreqBalance;
    envCoder->startBits = envData->startBits;
    envCoder->startBitsBalance = envData->startBitsBalance;

    noiseCoder->timeTable = noiseCoder->timeTableCoupled = envData->noiseTime;
    noiseCoder->freqTable = noiseCoder->freqTableCoupled = envData->noiseFreq;
    noiseCoder->timeTableBalance = envData->noiseTimeBalance;
    noiseCoder->freqTableBalance = envData->noiseFreqBalance;
    noiseCoder->startBits = 5;
    noiseCoder->startBitsBalance = 5;

    envCoder->prevValid = 0;
    noiseCoder->prevValid = 0;
    return nullptr;
}

void codeEnvelope(int* values, const int* freqRes, SbrEnvCoder* coder, int* direction, int coupling,
                  int numEnvelopes, int channel, int headerFlag)
{
    const bool balance = coupling != 0 && channel == 1;
    const int shift = balance ? 1 : 0;
    const SbrHuffTable* timeTable =
        coupling ? (balance ? coder->timeTableBalance : coder->timeTableCoupled) : coder->timeTable;
    const SbrHuffTable* freqTable =
        coupling ? (balance ? coder->freqTableBalance : coder->freqTableCoupled) : coder->freqTable;
    const int startBits = balance ? coder->startBitsBalance : coder->startBits;
    const int startLimit = (1 << startBits) - 1;
    const float bias = coder->firstEnvFreqBias + coder->timeCodedRun * coder->freqBiasIncrement;
    if (coder->deltaTimeEnable == 0 || headerFlag)
        coder->prevValid = 0;

    int* prev = coder->prevValues;
    const int o = coder->offset;
    int* v = values;
    for (int e = 0; e < numEnvelopes; ++e)
    {
        const int res = freqRes[e] != 0 ? 1 : 0;
        const int n = coder->numBands[res];
        int dF[SBR_MAX_FREQ_BANDS], dT[SBR_MAX_FREQ_BANDS];
        int bitsF = startBits, bitsT = 0;
        const bool useTime = coder->prevValid != 0;

        // Deltas are taken against what the decoder will reconstruct (after limiting), in its own
        // scale: it doubles a balance channel's deltas and keeps the result, and a frame coded left/right
        // after a coupled one adds its time deltas to those doubled values.
        int recF[SBR_MAX_FREQ_BANDS], recT[SBR_MAX_FREQ_BANDS];
        // A step up across frequency larger than the table codes would be clamped, and the band after it
        // played that much too low (a steady tone beside an empty band dropped 10.5 dB in every frame that
        // had to code across frequency). The bands under such a step are raised just enough to reach it:
        // levels that far under their neighbour are inaudible, a tone's lost level is not.
        int reachable[SBR_MAX_FREQ_BANDS];
        std::copy(v, v + n, reachable);
        const int widest = freqTable->lav * (1 << shift);
        for (int k = n - 1; k > 0; --k)
            reachable[k - 1] = std::max(reachable[k - 1], reachable[k] - widest);
        for (int k = 0; k < n; ++k)
        {
            const int w = v[k];
            const int wF = reachable[k];
            const int p = res == 1 ? k : (o >= 0 ? (k < o ? k : 2 * k - o) : (k < -o ? 3 * k : 2 * k - o));
            if (k == 0)
            {
                // Written plain in startBits bits.
                dF[0] = std::clamp(wF >> shift, 0, startLimit);
                if (dF[0] != wF >> shift)
                    bitsF += kOutOfRangeBits;
                recF[0] = dF[0] * (1 << shift);
            }
            else
            {
                dF[k] = (wF - recF[k - 1]) >> shift;
                bitsF += deltaCost(&dF[k], freqTable);
                recF[k] = recF[k - 1] + dF[k] * (1 << shift);
            }
            if (useTime)
            {
                dT[k] = (w - prev[p]) >> shift;
                // A balance value over an odd left/right one: the doubled step cannot reach it.
                if (dT[k] * (1 << shift) != w - prev[p])
                    bitsT += kOutOfRangeBits;
                bitsT += deltaCost(&dT[k], timeTable);
                recT[k] = prev[p] + dT[k] * (1 << shift);
            }
        }

        bool chooseTime = false;
        if (useTime)
            chooseTime = e == 0 ? bitsT * (1.0f + bias) < static_cast<float>(bitsF) : bitsT < bitsF;
        direction[e] = chooseTime ? 1 : 0;
        const int* rec = chooseTime ? recT : recF;
        for (int k = 0; k < n; ++k)
        {
            const int value = rec[k];
            if (res == 1)
                prev[k] = value;
            else if (o >= 0 && k < o)
                prev[k] = value;
            else if (o < 0 && k < -o)
            {
                prev[3 * k] = prev[3 * k + 1] = prev[3 * k + 2] = value;
            }
            else
            {
                prev[2 * k - o] = prev[2 * k - o + 1] = value;
            }
            v[k] = chooseTime ? dT[k] : dF[k];
        }
        coder->prevValid = 1;
        v += n;
    }
}
