#pragma once
// Leading fields of the AudioSpecificConfig: audio object type, sampling-frequency index (or the
// escape index 15 and the rate itself) and channel configuration. The caller writes the rest.

#include "BitBuffer.h"
#include "ErrorRecord.h"

// Null on success, else the module's error record. Object types outside 0 .. 30 (31 is the escape
// value of the 5-bit field) and rates that fit neither the table nor 24 bits are refused before
// anything is written; channel counts 7, above 8 or negative are refused after the object type and
// rate fields were written (the caller abandons the configuration). 8 channels are written as 7.
const ErrorRecord* writeAudioSpecificConfig(int sampleRate, int channels, int audioObjectType,
                                            BitBuffer* buffer);

// Bits the fields take: 13 for a rate of the table, 37 otherwise.
int getAudioSpecificConfigBits(int sampleRate);

const ErrorRecord* getAudioHeaderErrorRecord();
