// kestrom-encode's WAV reader on arbitrary bytes: it either refuses with a reason or returns whole
// sample frames that lie inside the bytes it was given.
#include "encoder/api/WavReader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WavAudio audio;
    std::string error;
    if (!parseWav(data, size, audio, error))
    {
        if (error.empty() || !audio.samples.empty())
            std::abort();
        return 0;
    }
    if (audio.channels < 1 || audio.sampleRate <= 0 ||
        audio.samples.size() % static_cast<size_t>(audio.channels) != 0 || audio.samples.size() * 2 > size)
        std::abort();
    return 0;
}
