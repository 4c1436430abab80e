/*
 * Codes the noise floors and envelopes of one frame as left/right, as a coupled level and balance
 * pair, or as a single channel. codeStereoFrame quantises the noise levels, then hands noise and
 * envelope values to the channels' coders, which carry the previous frame's values from call to
 * call. In switch mode it codes the frame both ways, counts the bits of each and keeps the
 * smaller. The coder state therefore has to be saved before the first trial and must end up as the
 * winning trial left it. The result is returned in f->values and f->noiseCoded.
 */
#include "StereoCoding.h"

#include "EnvelopeCoder.h"
#include "EnvelopeEstimation.h"
#include "PayloadWriter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{

// Takes the place of grid->freqRes for the noise coder, so every noise floor is coded at the same
// resolution.
const int kOnes[SBR_MAX_NOISE_VALUES] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

int noiseEnvelopes(const SbrFrameGrid* grid)
{
    return grid->numEnvelopes > 1 ? 2 : 1;
}

// The coder state a trial changes.
struct CoderState
{
    // Anything codeEnvelope changes in a coder or in the delta directions has to be listed here
    // and in exchange, or the losing trial would leak into the next frame.
    int envPrev[SBR_MAX_FREQ_BANDS];
    int envPrevValid;
    int noisePrev[5];
    int noisePrevValid;
    int envDeltaDir[SBR_MAX_ENVELOPES];
    int noiseDeltaDir[2];
};

// Swaps rather than copies, so one saved record serves twice: the first call brings back the state
// before the trials and keeps that of left/right, the second brings left/right back.
void exchange(CoderState* saved, SbrChannel* ch)
{
    std::swap_ranges(saved->envPrev, saved->envPrev + SBR_MAX_FREQ_BANDS, ch->envCoder->prevValues);
    std::swap(saved->envPrevValid, ch->envCoder->prevValid);
    std::swap_ranges(saved->noisePrev, saved->noisePrev + 5, ch->noiseCoder->prevValues);
    std::swap(saved->noisePrevValid, ch->noiseCoder->prevValid);
    std::swap_ranges(saved->envDeltaDir, saved->envDeltaDir + SBR_MAX_ENVELOPES, ch->envData.envDeltaDir);
    std::swap_ranges(saved->noiseDeltaDir, saved->noiseDeltaDir + 2, ch->envData.noiseDeltaDir);
}

// Values kept from the other layout are no base for differences in time: the second channel of a
// coupled pair holds balances, not levels.
void clearPrevious(SbrEncoder* enc)
{
    for (int c = 0; c < 2; ++c)
    {
        enc->channel[c]->envCoder->prevValid = 0;
        enc->channel[c]->noiseCoder->prevValid = 0;
    }
}

void quantiseIndependent(const float* levels, int* out)
{
    for (int i = 0; i < SBR_MAX_NOISE_VALUES; ++i)
        out[i] = quantiseNoiseLevel(levels[i]);
}

void codeNoise(SbrChannel* ch, int* noise, const SbrFrameGrid* grid, int coupling, int channel,
               int sendHeader)
{
    codeEnvelope(noise, kOnes, ch->noiseCoder, ch->envData.noiseDeltaDir, coupling, noiseEnvelopes(grid),
                 channel, sendHeader);
}

void codeValues(SbrChannel* ch, int* values, const SbrFrameGrid* grid, int coupling, int channel,
                int sendHeader)
{
    codeEnvelope(values, grid->freqRes, ch->envCoder, ch->envData.envDeltaDir, coupling, grid->numEnvelopes,
                 channel, sendHeader);
}

void codeLeftRight(SbrEncoder* enc, SbrFrameValues* f, int* values0, int* values1, int* noise0, int* noise1)
{
    const int h = enc->control->sendHeader;
    codeNoise(enc->channel[0], noise0, f->grid[0], 0, 0, h);
    codeNoise(enc->channel[1], noise1, f->grid[1], 0, 0, h);
    codeValues(enc->channel[0], values0, f->grid[0], 0, 0, h);
    codeValues(enc->channel[1], values1, f->grid[1], 0, 0, h);
    enc->header->coupling = 0;
    enc->channel[0]->envData.balance = 0;
    enc->channel[1]->envData.balance = 0;
}

// Both channels are coded on the first channel's grid, as level and balance describe the same
// envelopes. The second channel is marked as the balance.
void codeCoupled(SbrEncoder* enc, SbrFrameValues* f, int* level, int* balance, int* noiseLevel,
                 int* noiseBalance)
{
    const int h = enc->control->sendHeader;
    codeNoise(enc->channel[0], noiseLevel, f->grid[0], 1, 0, h);
    codeNoise(enc->channel[1], noiseBalance, f->grid[0], 1, 1, h);
    enc->header->coupling = 1;
    enc->channel[0]->envData.balance = 0;
    enc->channel[1]->envData.balance = 1;
    codeValues(enc->channel[0], level, f->grid[0], 1, 0, h);
    codeValues(enc->channel[1], balance, f->grid[0], 1, 1, h);
}

// Envelopes lie packed one after another, each as long as its resolution asks: one high-resolution
// envelope of 10 bands and one low-resolution of 5 make 15 values to test.
bool allZero(const int* values, const SbrFrameGrid* grid, const SbrCommonData* common)
{
    int n = 0;
    for (int e = 0; e < grid->numEnvelopes; ++e)
        n += grid->freqRes[e] ? common->numHighResBands : common->numLowResBands;
    return std::all_of(values, values + n, [](int v) { return v == 0; });
}

} // namespace

// Rounds up, so 4.2 becomes 5. The lower clamp keeps the conversion to int in range for very
// negative input.
int quantiseNoiseLevel(float x)
{
    if (!(x <= 30.0f)) // also a NaN: the lowest noise floor
        return 30;
    return static_cast<int>(std::ceil(std::max(x, -1000.0f)));
}

// Levels are on a falling log scale, so they are turned into energies before averaging. With n0 =
// 4 and n1 = 6.5 the energies are 4 and 0.71, their mean 2.35 gives 6 - 1.23 = 4.77, and the level
// is 5.
void coupleNoiseLevels(const float* n0, const float* n1, int* level, int* balance)
{
    const int* steps = kSbrBalanceSteps[1];
    for (int i = 0; i < SBR_MAX_NOISE_VALUES; ++i)
    {
        const double p0 = std::pow(2.0, 6.0 - n0[i]);
        const double p1 = std::pow(2.0, 6.0 - n1[i]);
        level[i] = quantiseNoiseLevel(static_cast<float>(6.0 - sbrLog2((p0 + p1) * 0.5)));
        // The quantiser limits the ratio to 30 at the top only; the max makes the range symmetric.
        // In the example above log2(4 / 0.71) = 2.5 becomes c = 3.
        const int c = std::max(quantiseNoiseLevel(static_cast<float>(sbrLog2(p0 / p1))), -30);
        const int s = c > 0 ? 1 : -1;
        // 12 is the centre of the balance scale, and the sign of c picks the side: plus when the
        // first channel's noise is stronger.
        balance[i] = 12 + s * steps[nearestBalanceStep(std::abs(c), steps, 5)];
    }
}

// Unpacks the envelopes into rows of fixed length. env->numEnvelopes and valuesPerEnvelope must
// already describe this frame, as they decide where each envelope starts.
void storeFrameValues(SbrEnvData* env, const int* values, const int* noise)
{
    for (int e = 0; e < env->numEnvelopes; ++e)
    {
        std::copy(values, values + env->valuesPerEnvelope[e], env->envValues[e]);
        values += env->valuesPerEnvelope[e];
    }
    std::copy(noise, noise + SBR_MAX_NOISE_VALUES, env->noiseValues);
}

int codeStereoFrame(SbrEncoder* enc, PayloadBuffers* payload, int stereoMode, SbrFrameValues* f)
{
    const int h = enc->control->sendHeader;
    SbrHeaderData* header = enc->header;
    if (stereoMode == SBR_SWITCH_LRC)
    {
        const float factor = header->ampRes == 0 ? 3.0f : 1.5f;
        const bool zero0 = allZero(f->values[0], f->grid[0], enc->common);
        const bool zero1 = allZero(f->values[1], f->grid[0], enc->common);
        // Coupling is not even tried when the balance error is large, above 6.67 for ampRes 0 and
        // 13.33 otherwise, or when just one channel is all zero. The frame then goes through the
        // left/right case below.
        if (f->maxBalanceError * factor > 20.0f || zero0 != zero1)
        {
            clearPrevious(enc);
            stereoMode = SBR_LEFT_RIGHT;
        }
    }
    switch (stereoMode)
    {
    case SBR_LEFT_RIGHT:
        quantiseIndependent(f->noise[0], f->noiseCoded[0]);
        quantiseIndependent(f->noise[1], f->noiseCoded[1]);
        codeLeftRight(enc, f, f->values[0], f->values[1], f->noiseCoded[0], f->noiseCoded[1]);
        return SBR_LEFT_RIGHT;
    case SBR_COUPLED:
        coupleNoiseLevels(f->noise[0], f->noise[1], f->noiseCoded[0], f->noiseCoded[1]);
        codeCoupled(enc, f, f->values[0], f->values[1], f->noiseCoded[0], f->noiseCoded[1]);
        return SBR_COUPLED;
    case SBR_SWITCH_LRC:
        break;
    // Only the first channel is touched, and the mode is handed back unchanged.
    default: // one coded channel
        quantiseIndependent(f->noise[0], f->noiseCoded[0]);
        codeNoise(enc->channel[0], f->noiseCoded[0], f->grid[0], 0, 0, h);
        codeValues(enc->channel[0], f->values[0], f->grid[0], 0, 0, h);
        header->coupling = 0;
        enc->channel[0]->envData.balance = 0;
        return stereoMode;
    }

    // Both layouts, the smaller payload wins; a tie keeps left/right.
    quantiseIndependent(f->noise[0], f->noiseCoded[0]);
    quantiseIndependent(f->noise[1], f->noiseCoded[1]);
    coupleNoiseLevels(f->noise[0], f->noise[1], f->noiseCoupled[0], f->noiseCoupled[1]);
    // Taken before clearPrevious, so the coupled trial later starts with the original validity
    // flags.
    CoderState saved[2];
    for (int c = 0; c < 2; ++c)
    {
        SbrChannel* ch = enc->channel[c];
        std::copy(ch->envCoder->prevValues, ch->envCoder->prevValues + SBR_MAX_FREQ_BANDS, saved[c].envPrev);
        saved[c].envPrevValid = ch->envCoder->prevValid;
        std::copy(ch->noiseCoder->prevValues, ch->noiseCoder->prevValues + 5, saved[c].noisePrev);
        saved[c].noisePrevValid = ch->noiseCoder->prevValid;
        std::copy(ch->envData.envDeltaDir, ch->envData.envDeltaDir + SBR_MAX_ENVELOPES, saved[c].envDeltaDir);
        std::copy(ch->envData.noiseDeltaDir, ch->envData.noiseDeltaDir + 2, saved[c].noiseDeltaDir);
    }
    // After a coupled frame the left/right trial has no usable previous values; the coupled trial
    // below has the opposite condition.
    if (header->prevCoupling)
        clearPrevious(enc);
    codeLeftRight(enc, f, f->values[0], f->values[1], f->noiseCoded[0], f->noiseCoded[1]);
    // countSbrCpe receives no frame values, only enc and the payload, so the coded values have to
    // be in envData before the count.
    for (int c = 0; c < 2; ++c)
        storeFrameValues(&enc->channel[c]->envData, f->values[c], f->noiseCoded[c]);
    const int bitsLeftRight = countSbrCpe(enc, payload, 0);

    for (int c = 0; c < 2; ++c)
        exchange(&saved[c], enc->channel[c]);
    if (!header->prevCoupling)
        clearPrevious(enc);
    codeCoupled(enc, f, f->coupled[0], f->coupled[1], f->noiseCoupled[0], f->noiseCoupled[1]);
    for (int c = 0; c < 2; ++c)
        storeFrameValues(&enc->channel[c]->envData, f->coupled[c], f->noiseCoupled[c]);
    const int bitsCoupled = countSbrCpe(enc, payload, 0);

    // The coupled trial ran last, so coders and header flags already match it; only its values
    // need to move to where the caller finds the result.
    if (bitsCoupled < bitsLeftRight)
    {
        for (int c = 0; c < 2; ++c)
        {
            std::copy(f->coupled[c], f->coupled[c] + SBR_MAX_ENVELOPES * SBR_MAX_FREQ_BANDS, f->values[c]);
            std::copy(f->noiseCoupled[c], f->noiseCoupled[c] + SBR_MAX_NOISE_VALUES, f->noiseCoded[c]);
        }
        return SBR_COUPLED;
    }
    // Left/right won: its coder state comes back from saved, and the coupling flags set by the
    // second trial are cleared. envData still holds the coupled values, while f->values and
    // f->noiseCoded hold the left/right ones.
    for (int c = 0; c < 2; ++c)
        exchange(&saved[c], enc->channel[c]);
    header->coupling = 0;
    enc->channel[0]->envData.balance = 0;
    enc->channel[1]->envData.balance = 0;
    return SBR_LEFT_RIGHT;
}
