#pragma once
// The SBR encoder of one output stream: what the core encoder calls at set-up, per frame and at
// teardown. Set-up order: sbrFindCoreRate, then per stream sbrInitConfig, sbrApplyTuning,
// sbrLimitStopFreq (SbrTuning.h), sbrOpen, sbrGetNumChannels, sbrGetNumOutChannels, sbrAdjustStopFreq,
// sbrSnapBandwidth; per frame sbrEncodeFrame; sbrClose.

#include "SbrConfig.h"
#include "SbrTuning.h"
#include "encoder/core/ErrorRecord.h"
#include "encoder/core/PayloadBuffers.h"

struct SbrEncoder;

// Builds the encoder from cfg and reports the SBR range into payload. On failure *out is null
// (untouched when cfg's channel count is already wrong) and the module's error record is returned.
const ErrorRecord* sbrOpen(SbrEncoder** out, const SbrConfig* cfg, PayloadBuffers* payload);
void sbrClose(SbrEncoder** enc);

// One frame: frameLength samples per channel at the SBR rate, interleaved with the encoder's input
// stride, on the 16-bit PCM scale (full scale 32768: the detectors' thresholds are set for it).
// Fills payload's buffers and bit counts; a failed frame leaves them empty. A null encoder does
// nothing. The payload's element layout follows SbrConfig.standardLayout.
const ErrorRecord* sbrEncodeFrame(SbrEncoder* enc, PayloadBuffers* payload, const float* samples);

// The samples the next frame's coded columns are measured on, from first to last - 1, counted from the
// first sample that sbrEncodeFrame takes: the coded frame trails the samples it is given.
void sbrCodedSpan(const SbrEncoder* enc, int* first, int* last);

// For the next sbrEncodeFrame only: each channel's peak over sbrCodedSpan in the input as it stood before
// a resampler brought it to the SBR rate, on the samples' scale (null, or 0 for a channel: not known).
// A resampler's band limit raises the crest of a noise of low crest (uniform noise brought to 32 kHz: its
// samples peak 1.6-3.3 dB over the input's own); the crest cut holds a click's copies to the lower peak.
void sbrSetInputPeaks(SbrEncoder* enc, const float* peaks);

// Moves the stop frequency to the one closest to *bandwidth (Hz; 0 keeps it), rebuilds what depends on
// it and writes the resulting stop frequency back.
const ErrorRecord* sbrAdjustStopFreq(SbrEncoder* enc, float* bandwidth, const SbrConfig* cfg);

// bandwidth moved down to the nearest low-resolution band border, in Hz.
double sbrSnapBandwidth(const SbrEncoder* enc, float bandwidth);

int sbrGetNumOutChannels(const SbrEncoder* enc); // analysis channels
int sbrGetNumChannels(const SbrEncoder* enc);    // configured channels

// "Nov 14 2003" at buffer[0], "3.0" at buffer[20]; the buffer must hold 24 bytes.
void sbrGetVersion(char* buffer);
