#pragma once
// Debian's faad and ffmpeg as black-box decoders: a stream file in, 16-bit PCM out, plus what the
// decoder said on stderr.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

struct DecodeResult
{
    int exitCode = -1;
    std::string errors;
    std::vector<int16_t> pcm; // interleaved
    int channels = 0;
    int sampleRate = 0;
};

inline std::string decoderTempPath(const std::string& name)
{
    return std::string(KESTROM_BINARY_DIR) + "/test-output/" + std::to_string(getpid()) + "-" + name;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string dir = std::string(KESTROM_BINARY_DIR) + "/test-output";
    std::string mk = "mkdir -p '" + dir + "'";
    (void)!std::system(mk.c_str());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads the fmt chunk and data of a canonical WAV file.
inline bool parseWav(const std::vector<uint8_t>& w, DecodeResult* r)
{
    if (w.size() < 12 || std::string(w.begin(), w.begin() + 4) != "RIFF")
        return false;
    size_t p = 12;
    while (p + 8 <= w.size())
    {
        const std::string id(w.begin() + static_cast<long>(p), w.begin() + static_cast<long>(p) + 4);
        uint32_t size = w[p + 4] | (w[p + 5] << 8) | (w[p + 6] << 16) | (uint32_t(w[p + 7]) << 24);
        if (id == "fmt ")
        {
            r->channels = w[p + 10] | (w[p + 11] << 8);
            r->sampleRate = static_cast<int>(w[p + 12] | (w[p + 13] << 8) | (w[p + 14] << 16));
        }
        else if (id == "data")
        {
            const size_t n = std::min<size_t>(size, w.size() - p - 8) / 2;
            r->pcm.resize(n);
            for (size_t i = 0; i < n; ++i)
                r->pcm[i] = static_cast<int16_t>(w[p + 8 + 2 * i] | (w[p + 9 + 2 * i] << 8));
            return true;
        }
        p += 8 + size + (size & 1);
    }
    return false;
}

// Runs a decoder's command over the stream, which it reads from in: the WAV it writes to out and
// what it says on err make the result. The three files are removed after.
inline DecodeResult runDecoder(const std::vector<uint8_t>& stream, const std::string& in,
                               const std::string& out, const std::string& err, const std::string& cmd)
{
    DecodeResult r;
    writeFile(in, stream);
    r.exitCode = std::system(cmd.c_str());
    r.errors = readText(err);
    parseWav(readBytes(out), &r);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// format: an ffmpeg demuxer name ("aac" for ADTS/ADIF, "loas").
inline DecodeResult decodeWithFfmpeg(const std::vector<uint8_t>& stream, const std::string& name,
                                     const std::string& format)
{
    const std::string in = decoderTempPath(name + ".in");
    const std::string out = decoderTempPath(name + ".ffmpeg.wav");
    const std::string err = decoderTempPath(name + ".ffmpeg.err");
    return runDecoder(stream, in, out, err,
                      "ffmpeg -nostdin -hide_banner -v error -y -f " + format + " -i '" + in +
                          "' -f wav -acodec pcm_s16le '" + out + "' 2>'" + err + "'");
}

inline DecodeResult decodeWithFaad(const std::vector<uint8_t>& stream, const std::string& name)
{
    const std::string in = decoderTempPath(name + ".adts");
    const std::string out = decoderTempPath(name + ".faad.wav");
    const std::string err = decoderTempPath(name + ".faad.err");
    return runDecoder(stream, in, out, err,
                      "faad -q -o '" + out + "' '" + in + "' 2>'" + err + "' >/dev/null");
}

// faad reports frame errors on stderr without failing its exit code.
inline bool faadClean(const DecodeResult& r)
{
    return r.exitCode == 0 && r.errors.find("rror") == std::string::npos && !r.pcm.empty();
}
