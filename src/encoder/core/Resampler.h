#pragma once
// The encoder's rational resampler: the ratio of the two rates reduced by their greatest common
// divisor, a Kaiser-windowed sinc low-pass designed once at creation, applied in polyphase form to
// interleaved float samples. One type serves as the downsampler (settings rate to core rate) and as
// the input resampler (input rate to settings rate).

#include "AlignedBuffer.h"
#include "ResamplerFilters.h"

#include <vector>

enum
{
    RESAMPLER_COPY = 0,       // equal rates, full band: no filtering
    RESAMPLER_RATIONAL = 1,   // interpolation factor below 512
    RESAMPLER_FRACTIONAL = 2, // 512 and more
    RESAMPLER_MAX_PHASES = 512,
    RESAMPLER_MAX_CHANNELS = 8
};

struct Resampler
{
    int channels;
    int filterStage;
    int inputBlock; // floats over all channels
    int inputPerChannel;
    int outputBlock;
    int outputPerChannel;
    int tapsPerPhase;
    int delay;        // input samples
    int filterLength; // prototype taps at the design rate
    int upFactor;
    int downFactor;
    PolyphaseBank* bank;
    std::vector<IntegerResampler*> rational;
    std::vector<FractionalResampler*> fractional;
    int structure;
};

// blockIsInput selects which block size is given (floats over all channels); the other follows
// from the ratio. Returns 0, or 1 (nothing kept, *out null) for a rate below 1, a block that is not
// a multiple of the channel count, a channel count outside 1 .. 8, an interpolation factor above
// 512 times the decimation factor, or short memory.
int createResampler(Resampler** out, int channels, int blockIsInput, int blockSize, int outRate, int inRate,
                    float passbandEdge, float transitionFactor, int reserved);

// Filters one block: *inCount floats in (consumed out); *outCount in: 0 for up to a whole output
// block, else at most that many floats; out: the floats produced, never more than the output block.
// in must hold the input block (the fractional structure pads it with zeros).
void resampleFrame(Resampler* resampler, float* in, float* out, int* inCount, int* outCount);

// Input samples per channel the resampler must still take to produce `outputs` more samples per
// channel: given exactly that many, resampleFrame produces them all.
int resamplerInputNeeded(const Resampler* resampler, int outputs);

// The filter's delay in output samples: half the prototype's length at the design rate.
double resamplerOutputDelay(const Resampler* resampler);

void destroyResampler(Resampler* resampler);

// One use of the resampler inside the encoder. The buffers belong to the slot; the "in use"
// pointers may point into another slot's buffer (the input resampler writes straight into the
// downsampler's input), so only owned storage is ever freed.
struct ResamplerSlot
{
    int active;
    int singleChannel;
    Resampler* resampler;
    AlignedFloats inputBuffer;
    float* inputInUse;
    int inputSize; // floats
    AlignedFloats outputBuffer;
    float* outputInUse;
    int outputBlock; // floats; set by the caller before creation
};

// Returns 1 on success, 0 on failure (the slot's resources are then released).
int encoderCreateResampler(ResamplerSlot* slot, int inRate, int outRate, float passbandEdge, int channels,
                           ResamplerSlot* next, int doubleInput);
void encoderDeleteResampler(ResamplerSlot* slot);
