#pragma once
// Reads a RIFF/WAVE file of 16-bit PCM for the command-line encoder. The header is read front to back
// from any byte source, so that the samples can follow in blocks instead of the whole file at once;
// pure over its source so that it can be fuzzed without a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct WavFormat
{
    int sampleRate = 0;
    int channels = 0;
    uint32_t dataBytes = 0; // whole sample frames
};

// Reads up to n bytes into `into`; fewer only where the input ends (or fails).
using WavRead = std::function<size_t(uint8_t* into, size_t n)>;

// Reads the chunks up to the first byte of the data chunk. `size` is the input's length in bytes
// where it is known (a file), else 0: a data chunk longer than what follows it is then found only
// when its samples run out. Returns true with format filled, or false with error naming what is
// wrong (not RIFF/WAVE, no fmt or data chunk, a format other than 16-bit PCM, sizes past the end).
bool readWavHeader(const WavRead& read, uint64_t size, WavFormat& format, std::string& error);

struct WavAudio
{
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
};

// The whole file's bytes at once: the header as above, then every sample.
bool parseWav(const uint8_t* data, size_t size, WavAudio& audio, std::string& error);
