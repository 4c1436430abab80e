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

// Moves the stop frequency to the one closest to *bandwidth (Hz; 0 keeps it), rebuilds what depends on
// it and writes the resulting stop frequency back.
const ErrorRecord* sbrAdjustStopFreq(SbrEncoder* enc, float* bandwidth, const SbrConfig* cfg);

// bandwidth moved down to the nearest low-resolution band border, in Hz.
double sbrSnapBandwidth(const SbrEncoder* enc, float bandwidth);

int sbrGetNumOutChannels(const SbrEncoder* enc); // analysis channels
int sbrGetNumChannels(const SbrEncoder* enc);    // configured channels

// "Nov 14 2003" at buffer[0], "3.0" at buffer[20]; the buffer must hold 24 bytes.
void sbrGetVersion(char* buffer);
