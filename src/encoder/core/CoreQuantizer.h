#pragma once
// The quantiser of one stream: per frame it prepares its elements (band form factors, perceptual
// entropy, static side-information bits), then codeLayer adjusts each element's thresholds to its bit
// budget, estimates scalefactors and raises the global gain until every channel's counted bits fit.
// The per-channel records it leaves are what the channel stream writer writes.

#include "BitBudget.h"
#include "ElementConfig.h"
#include "PsyState.h"
#include "SectionData.h"
#include "ThresholdAdjust.h"

// One channel's coded data for the frame.
struct ChannelQuantRecord
{
    int quantSpec[1024]; // signed quantised lines; lines of uncoded bands are 0
    int maxValueInSfb[PSY_OUT_MAX_SFB];
    int scf[PSY_OUT_MAX_SFB]; // band b is quantised with exponent globalGain - scf[b]; 0 .. 60
    int globalGain;           // the stream's global_gain is globalGain - scf[firstScf] + 160
    SectionData sectionData;  // sections and the counted side, spectral and scalefactor bits
    int bitTarget;            // this frame's limit for the channel's counted bits
    int countedBits;          // sectionData's three counts together
};

// Settings of the channel coder (copied by setupChannelCoder).
struct QuantizerSettings
{
    int refinement;     // scalefactor refinement, SCF_REFINE_*
    int qualityIndex;   // 0 .. 4; picks quality
    float quality;      // set by setupChannelCoder from qualityIndex
    int qualityPath;    // 1: threshold adjustment by quality, without reservoir
    float maxBitFactor; // most a frame may take of its average bits
    int keepPe;         // report the unreduced PE
    int compactLayout;  // 1: side information first (as the raw frames of the system), 0: standard
    int compactVariant; // 0 base layer, 1 enhancement layer (compact layout)
    int msStartBand;    // first M/S band of the enhancement layer
    int tnsFlag;        // enhancement layer carries TNS
    int reuseQuantised; // the first count uses the estimation's quantised values
};

struct QuantizerState
{
    QuantizerSettings settings;
    int channelCount;
    int elementCount;
    ThresholdAdjustState* thresholdAdjust;
    ChannelQuantRecord* channels[PSY_MAX_CHANNELS]; // by coded channel, as PsyOut::channels
    BitCountScratch* bitCount;
    float share[PSY_MAX_ELEMENTS][2];
    LayerCodingResult result[PSY_MAX_ELEMENTS];
    // Whether the element's last frame coded with filters had them dropped (see codeLayer).
    bool filtersDropped[PSY_MAX_ELEMENTS];
};

// Fills settings with the defaults: refinement 2, quality index 0, constant rate, maxBitFactor from the
// stream's bits (see the source), compact layout.
void quantizerDefaultSettings(QuantizerSettings* settings, int bitsPerFrame, int channels);

// quality of an index: 0: 10000, 1: 4000, 2: 2700, 3: 1500, 4: 700, anything else 10000.
float qualityOfIndex(int qualityIndex);

// Creates the quantiser of a stream laid out by config; meanPe seeds the PE range of the rate control
// (bitsToPe of the average bits per frame serves). Calls initPowFourThirdsTable. Returns 0, or 1 with
// *out null when memory is short or config has no channel or more than two.
int quantizerCreate(QuantizerState** out, const ElementConfig* config, float meanPe,
                    const QuantizerSettings* settings);
void quantizerDelete(QuantizerState* state);

// Copies the settings and picks the quality. Returns 0.
int setupChannelCoder(QuantizerState* state, const QuantizerSettings* settings);

// Frame preparation of every element of config: form factors, PE and static bits (stored in each
// element's rate state). With peOffsetOff the PE offset is 0. Returns 0.
int prepareElements(QuantizerState* state, const ElementConfig* config, PsyOut* psyOut, int peOffsetOff);

// Quantise-and-count loop of one element: threshold adjustment against budget, scalefactors, then
// raising the global gain until each channel's counted bits fit its part of budget->maxBits minus the
// static bits. When even an all-zero spectrum does not fit, the channel ends all-zero (the smallest
// stream there is). Fills result and the element's channel records. Returns 0.
int codeLayer(QuantizerState* state, const ElementConfig* config, int element, PsyOut* psyOut,
              const ElementBitBudget* budget, LayerCodingResult* result);

// Enhancement layer of element `element`: replaces the enhancement stream's spectra by their residual
// over the base layer's reconstruction and rescales the band thresholds to it. joint selects the pair's
// mid/side residual. *energySum receives the energy of the bands left left/right. Returns 0, or 1 when
// the layouts do not match.
int prepareEnhancementLayer(const QuantizerState* base, const PsyOut* baseOut,
                            const ElementConfig* baseConfig, PsyOut* enhOut, const ElementConfig* enhConfig,
                            int element, int joint, float* energySum);
