#pragma once
// Reads a RIFF/WAVE file of 16-bit PCM for the command-line encoder. Pure over bytes so that it can
// be fuzzed without a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WavAudio
{
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
};

// Parses the whole file's bytes. Returns true with audio filled, or false with error naming what is
// wrong (not RIFF/WAVE, no fmt or data chunk, a format other than 16-bit PCM, sizes past the end).
bool parseWav(const uint8_t* data, size_t size, WavAudio& audio, std::string& error);
