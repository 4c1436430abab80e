/*
 * Rates how well each QMF channel can be predicted from its own past and turns the ratings into
 * one frame's inverse-filtering, missing-harmonics and noise-floor values. Setup lays out the
 * patches that fill the high band from the low band and creates the detectors, which receive the
 * resulting channel map when they run. calcTonality has to run before calcTonCorrParams: it shifts
 * a short history of estimates and appends the frame's own, which the detectors then read. A
 * transient near a frame's end is remembered in the extractor and acted on one frame later.
 */
#include "TonalityExtractor.h"

#include "FrameGrid.h"
#include "InvFiltDetector.h"
#include "MissingHarmonics.h"
#include "NoiseFloorEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

// Lays patches from kx up to the last master border and fills indexVector from them. With kx 20,
// mode 1, 64 channels, 48000 Hz and master borders 20, 22 up to 48, channels 20..37 come from
// 2..19, 38..43 from 14..19 and 44..47 from 16..19. On an error the patch array may already be
// overwritten, while numPatches and indexVector keep their old contents.
const ErrorRecord* buildPatchMap(SbrTonalityExtractor* ext, int patchMode, int kx, const int* master,
                                 int numMaster, int sampleRate, int numChannels)
{
    if (numMaster < 1 || sampleRate <= 0)
        return &kError;
    int lsb = master[0];
    int d = kx - master[0];
    if (patchMode == 1)
    {
        lsb = kx;
        d = 0;
    }
    const int usb = master[numMaster];
    // 16 kHz as a channel number, a channel being sampleRate / (2 * numChannels) wide: 64 channels
    // at 48000 Hz give 42.67 + 0.5, cut to 43.
    const int goal = static_cast<int>(static_cast<float>(2 * numChannels) * 16000.0f / sampleRate + 0.5f);
    int goalBorder;
    if (goal <= master[0])
        goalBorder = master[0];
    else if (goal >= usb)
        goalBorder = usb;
    else
    {
        int i = 0;
        while (i < numMaster && master[i] < goal)
            ++i;
        goalBorder = master[i];
        if (std::abs(usb - goalBorder) < 4)
            goalBorder = usb;
    }
    int c = ext->firstSourceChannel + d;
    int target = lsb + d;
    int patches = 0;
    for (int guard = 0; target < usb; ++guard)
    {
        // With a gap of 0, a pass that finds no bands leaves target where it was, so the guard is
        // what ends a layout that cannot advance.
        if (patches >= TONALITY_MAX_PATCHES || guard > 64)
            return &kError;
        SbrPatch& p = ext->patches[patches];
        p.targetStart = target;
        target += ext->patchGap;
        int bands = goalBorder - target;
        // The stretch up to the goal is at least as wide as the source range c..lsb-1, so the
        // patch is cut at the highest master border within reach: target 20 and c 1 give a limit
        // of 20 + 18 = 38.
        if (bands >= lsb - c)
        {
            const int limit = lsb + ((target - c) & ~1);
            int border = master[0];
            for (int i = 0; i <= numMaster; ++i)
                if (master[i] <= limit)
                    border = master[i];
            border = std::clamp(border, master[0], usb);
            bands = border - target;
        }
        // Rounding the offset up to even keeps source and target channels of the same parity, on
        // which the sign in calcTonality depends, and ends the source at lsb or one channel below.
        // 18 bands from target 20 give (0 + 18 + 1) & ~1 = 18, so the source starts at channel 2.
        const int offset = (target - lsb + bands + 1) & ~1;
        if (bands > 0)
        {
            p.targetStartAfterGap = target;
            p.sourceStart = target - offset;
            p.sourceStop = p.sourceStart + bands;
            p.sourceOffset = offset;
            p.numBands = bands;
            target += bands;
            ++patches;
        }
        c = ext->firstSourceChannel;
        // Fewer than three channels from the goal counts as having reached it, and the next patch
        // aims at the top.
        if (std::abs(target - goalBorder) < 3)
            goalBorder = usb;
    }
    // A last patch of one or two channels is dropped unless it is the only one.
    if (patches > 1 && ext->patches[patches - 1].numBands < 3)
        --patches;
    if (patches < 1)
        return &kError;
    ext->numPatches = patches;
    for (int k = 0; k < ext->patches[0].targetStart && k < TONALITY_CHANNELS; ++k)
        ext->indexVector[k] = k;
    for (int i = 0; i < patches; ++i)
    {
        const SbrPatch& p = ext->patches[i];
        for (int k = p.targetStart; k < p.targetStartAfterGap && k < TONALITY_CHANNELS; ++k)
            ext->indexVector[k] = -1;
        for (int j = 0; j < p.numBands && p.targetStartAfterGap + j < TONALITY_CHANNELS; ++j)
            ext->indexVector[p.targetStartAfterGap + j] = std::max(0, p.sourceStart + j);
    }
    return nullptr;
}

} // namespace

// Builds the extractor and its detectors; *out stays null unless every step succeeds. The
// noise-floor estimator comes first because the inverse-filtering detector is created from its
// band table and band count. The missing-harmonics detector exists only when harmonicsEnabled is
// set, so later code tests its pointer.
const ErrorRecord* createTonCorrParamExtr(SbrTonalityExtractor** out, int frameSize, int timeSlots,
                                          int qmfSlots, int lookAhead, int sampleRate, int numChannels,
                                          int patchMode, int kx, const int* masterTable, int numMaster,
                                          int noiseLevelLimit, const int* lowTable, int numLow,
                                          const int* highTable, int numHigh, int noiseBands,
                                          const int* noiseOffsets, int harmonicsEnabled, int freqVariant,
                                          int coreCodecType)
{
    *out = nullptr;
    if (coreCodecType != 0 || numChannels != TONALITY_CHANNELS || qmfSlots < 16 || frameSize <= 0)
        return &kError;
    SbrTonalityExtractor* ext = new (std::nothrow) SbrTonalityExtractor{};
    if (ext == nullptr)
        return &kError;
    // One estimate covers 16 QMF slots. With 32 slots and a look-ahead of one frame length the
    // buffer holds 2 * (1 + 1) = 4 estimates, the newest two starting at row 2.
    ext->estimatesPerFrame = qmfSlots / 16;
    ext->bufferLength =
        static_cast<int>(ext->estimatesPerFrame * (1.0 + static_cast<double>(lookAhead) / frameSize));
    // Refuses a buffer longer than the fixed row storage or, with a negative look-ahead, shorter
    // than one frame; the shift in calcTonality relies on both bounds.
    if (ext->bufferLength > TONALITY_MAX_ESTIMATES || ext->bufferLength < ext->estimatesPerFrame)
    {
        delete ext;
        return &kError;
    }
    for (int i = 0; i < TONALITY_MAX_ESTIMATES; ++i)
    {
        ext->quota[i] = ext->quotaStore[i];
        ext->sign[i] = ext->signStore[i];
        ext->channelEnergy[i] = ext->channelEnergyStore[i];
    }
    ext->bufferStart = ext->bufferLength - ext->estimatesPerFrame;
    // The newest estimates start 48 QMF columns (three estimates) after the frame the envelopes code:
    // with a look-ahead the detectors read the estimates of that frame, not of the audio after it.
    ext->noiseStartEstimate = std::max(0, ext->bufferStart - 3 * ext->estimatesPerFrame / 2);
    ext->invfStartEstimate = ext->noiseStartEstimate;
    ext->transientOffset = 4;
    ext->numChannels = numChannels;
    // Each estimate sums 14 slots from slot 2 of its 16, because the covariances look two slots
    // back: the first reads slots 0 to 15, the second 16 to 31, and no row before the frame is
    // needed.
    ext->estimateStep = 16;
    ext->estimateLength = 14;
    ext->estimateFirstSlot = 2;
    ext->patchGap = 0;
    ext->firstSourceChannel = 1;
    ext->stopChannel = highTable[numHigh];
    const ErrorRecord* err =
        buildPatchMap(ext, patchMode, kx, masterTable, numMaster, sampleRate, numChannels);
    if (err == nullptr)
        err = createNoiseFloorEstimator(&ext->noiseFloorEstimator, noiseLevelLimit, lowTable, numLow,
                                        noiseBands, noiseOffsets, timeSlots, freqVariant);
    if (err == nullptr)
        err = createInvFiltDetector(&ext->invFiltDetector, coreCodecType, ext->noiseFloorEstimator->bandTable,
                                    ext->noiseFloorEstimator->numBands, freqVariant);
    if (err == nullptr && harmonicsEnabled)
        err = createMissingHarmonicsDetector(&ext->missingHarmonicsDetector, frameSize, sampleRate, highTable,
                                             numHigh, numChannels, ext->bufferLength, ext->bufferStart,
                                             ext->estimatesPerFrame, coreCodecType);
    if (err != nullptr)
    {
        destroyTonCorrParamExtr(ext, coreCodecType);
        return err;
    }
    // Replaces the start given at creation, so that this detector begins at the same estimate as
    // the other two.
    if (ext->missingHarmonicsDetector != nullptr)
        ext->missingHarmonicsDetector->frameStart = ext->noiseStartEstimate;
    *out = ext;
    return nullptr;
}

// Moves a live extractor to new band tables. The estimate history, the buffer layout and
// transientCarry stay, so the next frame may still read estimates made under the old tables. Steps
// done before an error are not undone. As at creation, the noise-floor estimator goes before the
// detector that takes its band table.
const ErrorRecord* resetTonCorrParamExtr(SbrTonalityExtractor* ext, int patchMode, int kx,
                                         const int* masterTable, int numMaster, int sampleRate,
                                         const int* lowTable, int numLow, const int* highTable, int numHigh,
                                         int numChannels, int coreCodecType)
{
    ext->patchGap = 0;
    ext->firstSourceChannel = 1;
    const ErrorRecord* err =
        buildPatchMap(ext, patchMode, kx, masterTable, numMaster, sampleRate, numChannels);
    if (err != nullptr)
        return err;
    ext->stopChannel = highTable[numHigh];
    err = resetNoiseFloorEstimator(ext->noiseFloorEstimator, lowTable, numLow);
    if (err != nullptr)
        return err;
    err = resetInvFiltDetector(ext->invFiltDetector, ext->noiseFloorEstimator->bandTable,
                               ext->noiseFloorEstimator->numBands, coreCodecType);
    if (err != nullptr)
        return err;
    if (coreCodecType == 0 && ext->missingHarmonicsDetector != nullptr)
        return resetMissingHarmonicsDetector(ext->missingHarmonicsDetector, highTable, numHigh);
    return nullptr;
}

void destroyTonCorrParamExtr(SbrTonalityExtractor* ext, int /*coreCodecType*/)
{
    if (ext == nullptr)
        return;
    destroyNoiseFloorEstimator(ext->noiseFloorEstimator);
    destroyMissingHarmonicsDetector(ext->missingHarmonicsDetector);
    destroyInvFiltDetector(ext->invFiltDetector);
    delete ext;
}

int tonalityNoiseBandCount(const SbrTonalityExtractor* ext)
{
    return ext->noiseFloorEstimator->numBands;
}

namespace
{

// Sums over one estimate for each channel, with x0 the current slot, x1 one slot back and x2 two
// back: r00, r11 and r22 are energies, the others the real and imaginary parts of one sample times
// the conjugate of the older one.
struct Covariances
{
    double r00[TONALITY_CHANNELS], r11[TONALITY_CHANNELS], r22[TONALITY_CHANNELS];
    double r01r[TONALITY_CHANNELS], r01i[TONALITY_CHANNELS], r02r[TONALITY_CHANNELS];
    double r02i[TONALITY_CHANNELS], r12r[TONALITY_CHANNELS], r12i[TONALITY_CHANNELS];
};

// The covariances of every channel over one estimate, row by row so that the rows are read in order
// and the channels run side by side; each channel's sums keep their order, so the values are those
// of a channel-by-channel loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulateCovariances(float* const* real, float* const* imag, int first, int length, int channels,
                           Covariances& c)
{
    for (int k = 0; k < channels; ++k)
        c.r00[k] = c.r11[k] = c.r22[k] = c.r01r[k] = c.r01i[k] = c.r02r[k] = c.r02i[k] = c.r12r[k] =
            c.r12i[k] = 0.0;
    for (int n = 0; n < length; ++n)
    {
        // Rows t - 1 and t - 2 are read as well, so first must be at least 2.
        const int t = first + n;
        const float* __restrict x0r = real[t];
        const float* __restrict x0i = imag[t];
        const float* __restrict x1r = real[t - 1];
        const float* __restrict x1i = imag[t - 1];
        const float* __restrict x2r = real[t - 2];
        const float* __restrict x2i = imag[t - 2];
        for (int k = 0; k < channels; ++k)
        {
            const double ar = x0r[k], ai = x0i[k], br = x1r[k], bi = x1i[k], cr = x2r[k], ci = x2i[k];
            c.r00[k] += ar * ar + ai * ai;
            c.r11[k] += br * br + bi * bi;
            c.r22[k] += cr * cr + ci * ci;
            c.r01r[k] += ar * br + ai * bi;
            c.r01i[k] += ai * br - ar * bi;
            c.r02r[k] += ar * cr + ai * ci;
            c.r02i[k] += ai * cr - ar * ci;
            c.r12r[k] += br * cr + bi * ci;
            c.r12i[k] += bi * cr - br * ci;
        }
    }
}

} // namespace

// Appends the frame's estimates to the history, each from a second-order linear prediction of the
// channel over its slots. real and imag must hold 16 rows for each estimate of the frame.
void calcTonality(SbrTonalityExtractor* ext, float* const* real, float* const* imag)
{
    const int e = ext->estimatesPerFrame;
    const int b = ext->bufferLength;
    // Going upwards, each row is read before it is overwritten. Without look-ahead b equals e and
    // nothing is kept.
    for (int row = 0; row < b - e; ++row)
    {
        std::copy(ext->quota[row + e], ext->quota[row + e] + TONALITY_CHANNELS, ext->quota[row]);
        std::copy(ext->sign[row + e], ext->sign[row + e] + TONALITY_CHANNELS, ext->sign[row]);
        std::copy(ext->channelEnergy[row + e], ext->channelEnergy[row + e] + TONALITY_CHANNELS,
                  ext->channelEnergy[row]);
        ext->energyPerEstimate[row] = ext->energyPerEstimate[row + e];
    }
    for (int row = b - e; row < b; ++row)
        ext->energyPerEstimate[row] = 0.0f;
    std::fill(ext->energyPerChannel, ext->energyPerChannel + TONALITY_CHANNELS, 0.0f);

    for (int est = 0; est < e; ++est)
    {
        const int row = ext->bufferStart + est;
        const int first = ext->estimateFirstSlot + ext->estimateStep * est;
        const int channels = std::min(ext->stopChannel, static_cast<int>(TONALITY_CHANNELS));
        Covariances cov;
        accumulateCovariances(real, imag, first, ext->estimateLength, channels, cov);
        for (int k = 0; k < channels; ++k)
        {
            const double r00 = cov.r00[k], r11 = cov.r11[k], r22 = cov.r22[k], r01r = cov.r01r[k],
                         r01i = cov.r01i[k], r02r = cov.r02r[k], r02i = cov.r02i[k], r12r = cov.r12r[k],
                         r12i = cov.r12i[k];
            // The factor just below 1 keeps the determinant above zero for a pure tone, where r11
            // * r22 equals the squared magnitude of r12.
            const double det = r11 * r22 - (r12r * r12r + r12i * r12i) * 0.999999000001;
            double a1r = 0, a1i = 0, a0r = 0, a0i = 0;
            // Least-squares weights for one slot back (a0) and two slots back (a1), with the sign
            // turned: the prediction is -(a0 * x1 + a1 * x2). A zero divisor leaves its weight at
            // 0.
            if (det != 0.0)
            {
                a1r = (r01r * r12r - r01i * r12i - r02r * r11) / det;
                a1i = (r01r * r12i + r01i * r12r - r02i * r11) / det;
            }
            if (r11 != 0.0)
            {
                a0r = -(r01r + a1r * r12r + a1i * r12i) / r11;
                a0i = -(r01i + a1i * r12r - a1r * r12i) / r11;
            }
            float quota = 0.0f;
            int sign = 1;
            if (r00 != 0.0)
            {
                // g is the share of the energy that the prediction explains, and quota the ratio
                // of explained to unexplained energy: g = 0.5 gives about 1, g = 0.9 about 9, and
                // g = 1 a million instead of a division by zero. The 1 added to r00 holds the
                // quota of near-silent channels down.
                const double g = -(a0r * r01r + a0i * r01i + a1r * r02r + a1i * r02i) / (r00 + 1.0);
                quota = static_cast<float>(g / (1.000001 - g));
                // Only the sign of rho counts, and its meaning swaps with the channel's parity: a
                // negative rho gives 1 in channel 10 and -1 in channel 11.
                const double rho = r11 != 0.0 ? std::clamp(r01r / r11, -1.0, 1.0) : 0.0;
                const bool even = (k & 1) == 0;
                if (r11 != 0.0 && rho < 0.0)
                    sign = even ? 1 : -1;
                else
                    sign = even ? -1 : 1;
            }
            if (!std::isfinite(quota))
                quota = 0.0f;
            ext->quota[row][k] = quota;
            ext->sign[row][k] = sign;
            ext->channelEnergy[row][k] = static_cast<float>(r00);
            ext->energyPerEstimate[row] += static_cast<float>(r00);
            ext->energyPerChannel[k] += static_cast<float>(r00);
        }
        // Channels from stopChannel up get neutral values, since the rows may still hold numbers
        // from a time when stopChannel was higher.
        for (int k = ext->stopChannel; k < TONALITY_CHANNELS; ++k)
        {
            ext->quota[row][k] = 0.0f;
            ext->sign[row][k] = 1;
            ext->channelEnergy[row][k] = 0.0f;
        }
    }
    // Becomes the mean over this frame's new estimates, not over the whole buffer.
    for (float& v : ext->energyPerChannel)
        v /= static_cast<float>(e);
}

// Runs the detectors in the order their inputs demand: the noise floor takes the inverse-filtering
// levels and the missing-harmonics flag, so it comes last. bandCompensation is left untouched when
// the missing-harmonics search does not run.
void calcTonCorrParams(SbrTonalityExtractor* ext, int* invfLevels, float* noiseLevels,
                       int* missingHarmonicsFlag, int* missingHarmonics, int* bandCompensation,
                       const SbrFrameGrid* grid, const int* transientInfo, const int* highTable, int numHigh,
                       int coreCodecType, int missingHarmonicsMode)
{
    const int position = transientInfo[0];
    const int flag = transientInfo[1];
    const int lastBorder = grid->borders[grid->numEnvelopes];
    int transientFrame = 0;
    // A transient transientOffset slots or fewer before the last border counts for the next frame.
    // With a last border of 16 and an offset of 4, position 11 marks this frame (15 < 16), while
    // position 12 sets the carry. A carry is used up in the next frame and stays set only if that
    // frame's own transient is late too.
    if (ext->transientCarry)
    {
        transientFrame = 1;
        ext->transientCarry = flag && position + ext->transientOffset >= lastBorder ? 1 : 0;
    }
    else if (flag)
    {
        if (position + ext->transientOffset < lastBorder)
            transientFrame = 1;
        else
            ext->transientCarry = 1;
    }
    // With detection off invfLevels is not written, yet the noise-floor estimate below still
    // receives it, so the caller must have filled it.
    if (ext->invfDetect)
        detectInvFiltLevels(ext->invFiltDetector, ext->quota, ext->energyPerEstimate, ext->indexVector,
                            ext->invfStartEstimate, ext->invfStartEstimate + ext->estimatesPerFrame,
                            transientFrame, invfLevels, coreCodecType);
    if (coreCodecType == 0 && missingHarmonicsMode == 2 && ext->missingHarmonicsDetector != nullptr)
    {
        detectMissingHarmonics(ext->missingHarmonicsDetector, ext->quota, ext->sign, ext->indexVector, grid,
                               transientInfo, missingHarmonicsFlag, missingHarmonics, highTable, numHigh,
                               bandCompensation, ext->energyPerChannel, ext->channelEnergy);
    }
    else
    {
        *missingHarmonicsFlag = 0;
        std::fill(missingHarmonics, missingHarmonics + numHigh, 0);
    }
    estimateNoiseFloor(ext->noiseFloorEstimator, grid, noiseLevels, ext->quota, ext->indexVector,
                       *missingHarmonicsFlag, ext->noiseStartEstimate, ext->estimatesPerFrame,
                       ext->bufferLength, transientFrame, invfLevels, coreCodecType);
}
