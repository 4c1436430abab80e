#pragma once
// The stereo panning extension: with a mono core and two SBR analysis channels, per frame the level
// difference of the channels in 20 bands and their decorrelation in 8 low bands, quantised,
// delta-coded with the extension's own codes and written into the encoder's own bit buffer; the
// payload writer carries the bits as SBR extended data with extension id 0.

#include "encoder/core/BitBuffer.h"
#include "encoder/core/ErrorRecord.h"

enum
{
    SAPAN_IID_BANDS = 20,
    SAPAN_ICC_BANDS = 8,
    SAPAN_BUFFER_BYTES = 8000
};

struct SbrPanningEncoder
{
    int numQmfChannels;
    int slotsPerFrame;
    int iidEnabled;
    int iccEnabled;
    int delay; // frames between analysis and writing
    BitBuffer* bitBuffer;
    int frameInfoFlag[5];
    int frameInfoSel[5];
    int numEnvelopes[5];
    int borders[5][5];
    float* icc; // [history 0..delay][band], newest first
    float* iid;
    int prevIccIndex[SAPAN_ICC_BANDS];
    int prevIidIndex[SAPAN_IID_BANDS];
    int prevIccSent; // the last written frame carried the kind (time deltas only against such a frame)
    int prevIidSent;
};

// sampleRate 32000, 44100 or 48000; bufferLagFrames the QMF buffer lag in whole frames.
const ErrorRecord* createSaPanEnc(SbrPanningEncoder** enc, int sampleRate, int numQmfChannels,
                                  int slotsPerFrame, int bufferLagFrames, int iccEnabled, int iidEnabled);
void destroySaPanEnc(SbrPanningEncoder** enc);

// Row arrays hold one pointer per QMF slot of the frame (slotsPerFrame), each row numQmfChannels floats.
void saPanEncFrame(SbrPanningEncoder* enc, float* const* imag0, float* const* real0, float* const* imag1,
                   float* const* real1);

// Writes the parameters of the frame `delay` frames back; the bit count, or -1 when the buffer still
// holds the previous frame's bits.
int writeSaPanData(SbrPanningEncoder* enc, int sendHeader);

// Moves all bits of the panning buffer to the end of buffer (null counts only); returns their number.
int copySaPanData(SbrPanningEncoder* enc, BitBuffer* buffer);
