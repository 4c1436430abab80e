#pragma once

// Frame-by-frame audio bandwidth from the perceptual entropy, for the low-rate mono configurations.
// Line counts are in short-window lines (128 lines span 0 .. sampleRate / 2).
struct BandwidthControl
{
    float unit; // Hz per short-window line
    int minLines;
    int maxLines;
    int startLines; // non-zero until the first frame has used it
    int hysteresisUp;
    int hysteresisDown;
    float slope;
    float offset;
    float currentFrequency;
    const float* frequencies; // allowed cut-offs in Hz, ascending
    const int* frequencyCount;
};

enum BandwidthControlResult
{
    BWC_OK = 0,
    BWC_NO_TABLE = 1,
    BWC_NO_FREQUENCIES = 2,
    BWC_EMPTY_FREQUENCIES = 3
};

int initBandwidthControl(BandwidthControl* control, float sampleRate, int bitRate, int nChannels,
                         float bandwidth, const float* frequencies, const int* frequencyCount);

// Reads *outShortLines as the current value and writes the new one; *outLongLines = it x multiplier.
void updateBandwidth(BandwidthControl* control, float perceptualEntropy, int multiplier, int usePe,
                     int* outLongLines, int* outShortLines);
