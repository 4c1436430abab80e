#pragma once
// One envelope as the estimation works it out, and the holds it applies to the envelope's bands in turn.

#include "EnvExtractorState.h"
#include "SbrRecords.h"

#include <vector>

// What every envelope of one estimate reads: the channels (the second only in a coupled estimate), their
// rows and state, and what the frame's envelopes hand on to the next.
struct EstimationFrame
{
    const SbrFrameGrid* grid;
    const SbrCommonData* common;
    const SbrEnvData* env;
    const int* sent;
    const int* indexVector;
    const int* compensation;
    int ampRes, a, slotLength, numRows;
    bool coupled;
    // A frame with no transient in it or carried into it.
    bool steadyFrame;
    float* const* rows[2];
    float* const* tail[2];
    const SbrChannel* channel[2];
    const SbrEnvExtractor* x[2];
    // The loudest column each channel has played up to this frame: the bound the holds keep to.
    double loudest[2];
    // Each channel's loudest column of the frame and its look-ahead, for the gate, once it asks for it.
    double ahead[2] = {-1.0, -1.0};
    // Whether the click's envelope took the crest cut its magnitude asks for: a click out of silence longer
    // than that envelope carries its body into the next one, where the source is spread as the input is and
    // the column analyses find no click, while the copies of patches that copy the same source still peak
    // together, on the samples where the core's low band peaks.
    bool clickCut = false;
    // The click envelope's input peak per channel, for the envelopes after it that hold its body.
    double clickPeak[2] = {};
    // Whether the envelope before took a click's cut: its own, or its body's after it.
    bool bodyBefore = false;
    // Each channel's low-band energy per row, from the tail's first row on, once a sinusoid asks for it.
    std::vector<double> lowRows[2];
    double lowMost[2] = {};

    int channels() const { return coupled ? 2 : 1; }
};

// One envelope's bands and what the holds leave of their energies, per channel.
struct EstimationEnvelope
{
    int e, r, nb;
    const int* table;
    // The rows measured; the envelope ending at the transient is measured short of its last slot, the
    // decoder still plays it up to the border (played).
    int start, played, stop, len;
    // Whether the holds may apply to the envelope at all (a coupled pair shares them).
    bool mayOvershoot;
    // Each channel's bands too quiet for a hold to matter.
    bool quiet[2][SBR_MAX_FREQ_BANDS];
    // Per band: energy of each channel, the count it is spread over, whether a sinusoid carries it, and the
    // energy a decoder puts into the band's strongest column.
    double energy[2][SBR_MAX_FREQ_BANDS];
    double counts[SBR_MAX_FREQ_BANDS];
    double peak[2][SBR_MAX_FREQ_BANDS];
    bool carried[SBR_MAX_FREQ_BANDS];
    // The channels of the high-resolution band whose sinusoid a carried band plays.
    int sinLo[SBR_MAX_FREQ_BANDS], sinHi[SBR_MAX_FREQ_BANDS];
    // Each channel's strongest column of a sinusoid's tone where it switches here (0: none).
    double tone[2];
    // Whether a sinusoid's tone switches out of quiet (20 dB) here: a gate's switch, with its click.
    bool quietSwitch;
    // Each sinusoid's tone's strongest column where it switches in the envelope (0: steady).
    double switched[2][SBR_MAX_FREQ_BANDS];
    // Each sinusoid's level before any hold: the tone's own, as its channels hold it.
    double toneLevel[2][SBR_MAX_FREQ_BANDS];
    // Factors (at most 1) for the bands rebuilt from the low band, per channel, and per band where the
    // input starves it.
    double cut[2];
    double starvedCut[2][SBR_MAX_FREQ_BANDS];
};

// The first channel a band rebuilt from the low band counts: a wide enough first band leaves out its
// channel on the crossover.
inline int countedFrom(const EstimationEnvelope& en, int j)
{
    return en.table[j] + (j == 0 && en.table[j + 1] - en.table[j] > (en.r == 0 ? 2 : 1) ? 1 : 0);
}

// A new sinusoid starts at the transient envelope: before it the decoder rebuilds the band from the low
// band, which must then get the band's energy, not the tone's channel.
inline bool carriesSinusoid(const EstimationFrame& f, const EstimationEnvelope& en, int j)
{
    if (!f.env->addHarmonicFlag || f.common->coreCodecType != 0)
        return false;
    if (en.r)
        return sinusoidPlays(f.env, f.sent, f.grid, j, en.e);
    for (int k = 0; k < f.common->numHighResBands; ++k)
        if (f.common->highResTable[k] >= en.table[j] && f.common->highResTable[k] < en.table[j + 1] &&
            sinusoidPlays(f.env, f.sent, f.grid, k, en.e))
            return true;
    return false;
}

// The holds, each on the bands' energies the steps before it left (est: the channels; en: the envelope).
void holdStraddlingSinusoids(const EstimationFrame& est, EstimationEnvelope& en);
void holdSpillBesideSinusoids(const EstimationFrame& est, EstimationEnvelope& en);
void holdUnderSwitchingTone(const EstimationFrame& est, EstimationEnvelope& en);
// Hands on to the next envelope what a click leaves for its body.
void holdClickCrest(EstimationFrame& est, EstimationEnvelope& en);
void holdMisplacedCopies(const EstimationFrame& est, EstimationEnvelope& en);
void holdSwitchingSinusoids(const EstimationFrame& est, EstimationEnvelope& en);
void holdHarmonicLines(const EstimationFrame& est, EstimationEnvelope& en);
