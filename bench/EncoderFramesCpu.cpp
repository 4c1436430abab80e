// The CPU time of the encoder alone on one WAV file: the file is read and parsed first, then its
// frames are coded from memory under the process's CPU clock, and the seconds are printed.
// bench/encoder_cpu_ratio.py --encoder-only builds it against this tree's encoder and against an
// earlier build's, so that two encoders compare without their command lines' file handling. Uses
// only what both have: parseWav and the encoder's frame API.
//   encoder-frames-cpu [--mono] BITRATE IN.wav
#include "EncoderTop.h"
#include "WavReader.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const bool mono = argc == 4 && std::string(argv[1]) == "--mono";
    if (argc != (mono ? 4 : 3))
    {
        std::fputs("usage: encoder-frames-cpu [--mono] BITRATE IN.wav\n", stderr);
        return 2;
    }
    const long bitRate = std::atol(argv[argc - 2]);
    std::ifstream in(argv[argc - 1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WavAudio audio;
    std::string error;
    if (!parseWav(bytes.data(), bytes.size(), audio, error) || audio.sampleRate != 44100)
    {
        std::fprintf(stderr, "%s: %s\n", argv[argc - 1], error.empty() ? "not 44100 Hz" : error.c_str());
        return 1;
    }
    EncoderState* handle = encoderCreate(audio.sampleRate, audio.channels, ENCODER_INPUT_PCM16, 1);
    EncoderSettings settings{};
    settings.sampleRate = 44100;
    settings.channelMode[0] = mono ? ENCODER_MODE_MONO : ENCODER_MODE_STEREO;
    settings.sbrMode = 1;
    settings.bitsPerFrame[0] = static_cast<int32_t>(bitRate * ENCODER_FRAME_SAMPLES / 44100);
    if (handle == nullptr || encoderSetSettings(handle, &settings) != 1)
    {
        std::fprintf(stderr, "the encoder refuses %ld bit/s\n", bitRate);
        return 1;
    }
    std::vector<uint8_t> frame(8192);
    uint8_t* outputs[2] = {frame.data(), nullptr};
    const int32_t capacity[2] = {static_cast<int32_t>(frame.size()), 0};
    const auto* pcm = reinterpret_cast<const uint8_t*>(audio.samples.data());
    const long total = static_cast<long>(audio.samples.size()) * 2;
    long offset = 0;
    long written = 0;
    timespec from{}, to{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &from);
    for (;;)
    {
        int32_t need = 0;
        if (encoderGetInputSize(handle, &need) != 1 || need <= 0)
            need = ENCODER_FRAME_SAMPLES * 2 * audio.channels;
        const int32_t chunk = static_cast<int32_t>(std::min<long>(total - offset, need));
        int32_t consumed = 0;
        int32_t outBytes[2] = {0, 0};
        if (encoderEncodeFrame(handle, chunk > 0 ? pcm + offset : nullptr, chunk, &consumed, outputs, capacity,
                               outBytes, nullptr) < 0)
        {
            std::fputs("encoding failed\n", stderr);
            return 1;
        }
        offset += consumed;
        written += outBytes[0];
        if (chunk == 0 && outBytes[0] == 0)
            break;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &to);
    encoderDelete(handle);
    std::printf("%.6f %ld\n", static_cast<double>(to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) * 1e-9,
                written);
    return written > 0 ? 0 : 1;
}
