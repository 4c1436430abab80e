/*
 * Sample-rate conversion for interleaved float blocks. Creation reduces the two rates to up/down,
 * designs one low-pass, splits it into a polyphase bank and gives each channel its own engine;
 * equal rates with the full band skip all that and become a plain copy. Processing runs the
 * channels one after another over the same interleaved buffers, and the engines keep history and
 * phase between calls, so blocks must arrive in order. The slot functions wrap a resampler with
 * its buffers and can chain two, for which the receiving slot has to be set up first.
 */
#include "Resampler.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr float kAttenuation = 90.0f;

// Rounds up for a non-negative a and a positive b: 7 / 2 gives (7 + 1) / 2 = 4. The 64-bit
// arguments let callers multiply a block size by a factor without overflow.
int ceilDiv(long long a, long long b)
{
    return static_cast<int>((a + b - 1) / b);
}

} // namespace

int createResampler(Resampler** out, int channels, int blockIsInput, int blockSize, int outRate, int inRate,
                    float passbandEdge, float transitionFactor, int reserved)
{
    (void)reserved;
    if (out == nullptr)
        return 1;
    *out = nullptr;
    if (inRate < 1 || outRate < 1 || channels < 1 || channels > RESAMPLER_MAX_CHANNELS || blockSize <= 0 ||
        blockSize % channels != 0)
        return 1;

    // Half the lower rate is the highest frequency both sides can carry, so the passband edge is
    // capped there.
    const float half = 0.5f * static_cast<float>(std::min(inRate, outRate));
    const float p = std::min(passbandEdge, half);
    // From 48000 to 32000 the divisor is 16000, giving down 3 and up 2.
    const int g = greatestCommonDivisor(inRate, outRate);
    const int down = inRate / g;
    const int up = outRate / g;
    // The fractional engine advances 512 * down / up subfilters per output; this bound keeps that
    // step at 1 or more.
    if (static_cast<long long>(up) > 512LL * down)
        return 1;

    Resampler* r = new (std::nothrow) Resampler{};
    if (r == nullptr)
        return 1;
    r->channels = channels;
    r->filterStage = 1;
    r->upFactor = up;
    r->downFactor = down;
    const int perChannel = blockSize / channels;

    // The exact float comparison works because std::min hands back half itself whenever the edge
    // reaches it. With a lower edge, equal rates still go through the filter.
    if (inRate == outRate && p == half)
    {
        r->structure = RESAMPLER_COPY;
        r->inputBlock = r->outputBlock = blockSize;
        r->inputPerChannel = r->outputPerChannel = perChannel;
        *out = r;
        return 0;
    }

    r->structure = up < RESAMPLER_MAX_PHASES ? RESAMPLER_RATIONAL : RESAMPLER_FRACTIONAL;
    const int phases = std::min(static_cast<int>(RESAMPLER_MAX_PHASES), up);
    // The prototype runs at phases times the input rate, and cutoff and transition are fractions
    // of that rate. For 48000 to 32000 with the full band and a factor of 0.1: 2 * 48000 = 96000,
    // cutoff 16000 / 96000 = 0.1667, transition 0.01667, which yields 343 taps.
    const double designRate = static_cast<double>(phases) * inRate;
    FilterDesign design{};
    design.attenuation = kAttenuation;
    design.cutoff = static_cast<float>(p / designRate);
    design.transition = static_cast<float>(transitionFactor * p / designRate);
    // Zero tells completeFilterDesign to derive the length from the transition, which it divides
    // by; hence the check that follows.
    design.length = 0;
    if (design.transition <= 0.0f)
    {
        delete r;
        return 1;
    }
    completeFilterDesign(&design);
    try
    {
        design.coefficients.assign(static_cast<size_t>(design.length), 0.0);
    }
    catch (const std::bad_alloc&)
    {
        delete r;
        return 1;
    }
    // The order matters: the window fills the coefficients, then the sinc is multiplied into them
    // and their sum scaled to 1.
    kaiserWindow(&design);
    applySincAndNormalise(&design);

    // The side not given is rounded up. With up 2 and down 3, 1024 outputs need 1536 inputs, while
    // 1024 inputs get room for 683 outputs.
    if (blockIsInput)
    {
        r->inputPerChannel = perChannel;
        r->outputPerChannel = ceilDiv(static_cast<long long>(perChannel) * up, down);
    }
    else
    {
        r->outputPerChannel = perChannel;
        r->inputPerChannel = ceilDiv(static_cast<long long>(perChannel) * down, up);
    }
    r->inputBlock = r->inputPerChannel * channels;
    r->outputBlock = r->outputPerChannel * channels;

    // The prototype sums to 1 over all phases, so each subfilter alone holds about 1 / phases of
    // it; the gain of phases brings the level back to unity.
    bool failed = createPolyphaseBank(&r->bank, phases, 1, design.length, design.coefficients.data(),
                                      static_cast<double>(phases), 1) != 0;
    const int taps = r->bank != nullptr ? r->bank->tapsPerSubfilter : 1;
    r->filterLength = design.length;
    r->tapsPerPhase = (design.length + up - 1) / up;
    r->delay = r->tapsPerPhase / 2;
    // The bank is only read while filtering and is shared; history and phase differ per channel,
    // so each needs its own engine.
    for (int c = 0; c < channels && !failed; ++c)
    {
        if (r->structure == RESAMPLER_RATIONAL)
        {
            IntegerResampler* s = nullptr;
            failed = createIntegerResampler(&s, up, down, 0, taps) != 0;
            if (!failed)
                r->rational.push_back(s);
        }
        else
        {
            FractionalResampler* s = nullptr;
            failed = createFractionalResampler(&s, up, down, 0, RESAMPLER_MAX_PHASES, taps) != 0;
            if (!failed)
            {
                s->inputRate = inRate;
                s->outputRate = outRate;
                r->fractional.push_back(s);
            }
        }
    }
    // Frees the bank and the engines already stored; *out is still null here.
    if (failed)
    {
        destroyResampler(r);
        return 1;
    }
    *out = r;
    return 0;
}

void resampleFrame(Resampler* r, float* in, float* out, int* inCount, int* outCount)
{
    if (inCount == nullptr || outCount == nullptr)
        return;
    if (r == nullptr || in == nullptr || out == nullptr || *inCount < 0)
    {
        *inCount = 0;
        *outCount = 0;
        return;
    }
    const int given = std::min(*inCount, r->inputBlock);
    // Zero or a negative count asks for a whole output block.
    const int limit = *outCount > 0 ? std::min(*outCount, r->outputBlock) : r->outputBlock;
    *outCount = 0;
    switch (r->structure)
    {
    case RESAMPLER_COPY:
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(std::min(given, limit)));
        *inCount = *outCount = std::min(given, limit);
        return;
    case RESAMPLER_FRACTIONAL:
    {
        const int padTo = std::min(r->inputBlock, given + r->tapsPerPhase * r->channels);
        for (int i = given; i < padTo; ++i)
            in[i] = 0.0f;
        break;
    }
    case RESAMPLER_RATIONAL:
        break;
    default:
        *inCount = 0;
        return;
    }
    int consumedAll = 0;
    int producedAll = 0;
    // Floats that do not complete a sample for every channel are left unconsumed: 1025 floats in
    // stereo give 512 per channel, and 1024 are reported.
    const int perChannelIn = given / r->channels;
    for (int c = 0; c < r->channels; ++c)
    {
        // Both counts go in as limits and come back as what the engine really used. Starting at
        // offset c with a stride of channels picks one channel out of the interleaved data.
        int consumed = perChannelIn;
        int produced = limit / r->channels;
        if (r->structure == RESAMPLER_RATIONAL)
            resampleInteger(r->rational[static_cast<size_t>(c)], r->bank, in + c, out + c, &consumed,
                            &produced, r->channels, 1);
        else
            resampleFractional(r->fractional[static_cast<size_t>(c)], r->bank, in + c, out + c, &consumed,
                               &produced, r->channels);
        consumedAll += consumed;
        producedAll += produced;
    }
    *inCount = consumedAll;
    *outCount = producedAll;
}

// Channel 0 stands for all, since the engines start alike and receive the same counts. The walk
// uses copies of the counters, so the stream is not disturbed.
int resamplerInputNeeded(const Resampler* r, int outputs)
{
    if (r == nullptr || outputs <= 0)
        return 0;
    int needed = 0;
    if (r->structure == RESAMPLER_RATIONAL && !r->rational.empty())
    {
        // The engine's own counters, run without filtering.
        const IntegerResampler& s = *r->rational[0];
        int inputsNeeded = s.inputsNeeded;
        int phase = s.phase;
        for (int produced = 0;;)
        {
            needed += inputsNeeded;
            // Stops before stepping on, so inputs for the output after the last are not counted. A
            // fresh engine with up 2 and down 3 needs 1 + 1 + 2 = 4 inputs for 3 outputs.
            if (++produced == outputs)
                break;
            inputsNeeded = s.stepInt;
            phase += s.stepFrac;
            if (phase >= s.upFactor)
            {
                phase -= s.upFactor;
                inputsNeeded += 1;
            }
        }
        return needed;
    }
    if (r->structure == RESAMPLER_FRACTIONAL && !r->fractional.empty())
    {
        const FractionalResampler& s = *r->fractional[0];
        int k = s.phaseIndex;
        int f = s.fraction;
        for (int produced = 0; produced < outputs;)
        {
            // Each 512 passed costs one input. A fresh engine starts at 512, so its first output
            // takes one; with a step of 117 3/5 (up 640, down 147) the first five outputs share
            // that input.
            if (k > 511)
            {
                k -= 512;
                ++needed;
                continue;
            }
            ++produced;
            k += s.stepInt;
            f += s.stepFrac;
            if (f >= s.a)
            {
                f -= s.a;
                k += 1;
            }
        }
        return needed;
    }
    return outputs;
}

// For the 343-tap design above: 171 / 2 phases = 85.5 input samples, times 2 / 3 = 57 output
// samples.
double resamplerOutputDelay(const Resampler* r)
{
    if (r == nullptr || r->structure == RESAMPLER_COPY || r->bank == nullptr)
        return 0.0;
    // The prototype runs at phases x input rate; one output sample spans down x phases / up of its taps.
    return (r->filterLength - 1) / 2.0 / r->bank->phases * r->upFactor / r->downFactor;
}

void destroyResampler(Resampler* r)
{
    if (r == nullptr)
        return;
    destroyPolyphaseBank(&r->bank);
    for (IntegerResampler*& s : r->rational)
        destroyIntegerResampler(&s);
    for (FractionalResampler*& s : r->fractional)
        destroyFractionalResampler(&s);
    delete r;
}

int encoderCreateResampler(ResamplerSlot* slot, int inRate, int outRate, float passbandEdge, int channels,
                           ResamplerSlot* next, int doubleInput)
{
    if (slot == nullptr)
        return 0;
    const int ch = slot->singleChannel ? 1 : channels;
    // The output block is the fixed side here; the input size follows from the ratio.
    if (createResampler(&slot->resampler, ch, 0, slot->outputBlock, outRate, inRate, passbandEdge, 0.1f, 0) !=
        0)
    {
        encoderDeleteResampler(slot);
        return 0;
    }
    slot->inputSize = slot->resampler->inputBlock * (doubleInput ? 2 : 1);
    if (slot->outputInUse == nullptr)
    {
        if (!alignedAssign(slot->outputBuffer, static_cast<size_t>(slot->resampler->outputBlock)))
        {
            encoderDeleteResampler(slot);
            return 0;
        }
        slot->outputInUse = slot->outputBuffer.data();
    }
    // Output goes straight into the next slot's input, so that slot must already be active, and
    // its input must hold this slot's output block.
    if (next != nullptr && next->active && next->inputInUse != nullptr)
        slot->outputInUse = next->inputInUse;
    if (slot->inputInUse == nullptr)
    {
        if (!alignedAssign(slot->inputBuffer, static_cast<size_t>(slot->inputSize)))
        {
            encoderDeleteResampler(slot);
            return 0;
        }
        slot->inputInUse = slot->inputBuffer.data();
    }
    // Set last, so a slot whose creation failed is not marked active.
    slot->active = 1;
    return 1;
}

void encoderDeleteResampler(ResamplerSlot* slot)
{
    if (slot == nullptr)
        return;
    destroyResampler(slot->resampler);
    slot->resampler = nullptr;
    // Swapping with an empty temporary releases the storage at once, which clear() would not
    // guarantee.
    AlignedFloats().swap(slot->inputBuffer);
    AlignedFloats().swap(slot->outputBuffer);
    slot->inputInUse = nullptr;
    slot->outputInUse = nullptr;
    slot->active = 0;
}
