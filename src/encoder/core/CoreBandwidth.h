#pragma once
// The audio bandwidth of each channel element when the core coder opens, and three small band
// utilities.

// Fills result with two floats per element (bandwidth for long and short blocks, Hz). An element
// whose requested pair is given (requested not null and its first value not 0) takes it with the
// fractional part cut off; the others take the default table by bit rate per channel, limited to
// half the sampling rate. Returns 0, or 1 when the bit rate per channel lies in no table row or the
// channel count is not positive (the table's elements then take the first result value as it was,
// limited the same way).
int selectCoreBandwidth(float* result, const float* requested, int bitRate, int sampleRate, int channels,
                        int elementCount);

// truncate(0.5 + 0.5 * sampleRate * (offset[band] - 1) / lastOffset)
int bandToFrequency(int band, float sampleRate, int lastOffset, const int* bandOffsets);

// The first band b with line < offset[b + 1] for the line of frequency, else bandCount.
int frequencyToBandDown(float frequency, float sampleRate, int bandCount, const int* bandOffsets);

// Fills indices with 0 .. n - 1 ordered by ascending key; equal keys keep their order.
void sortIndicesByKey(const float* keys, int* indices, int n);
