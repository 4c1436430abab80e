/*
 * Walks the chunks of a RIFF/WAVE input front to back and turns 16-bit PCM into a format
 * description and, for input held in memory, into samples. The header reader pulls bytes through a
 * callback and cannot go back, so unused chunks are read and dropped. It stops right at the first
 * sample byte, leaving the source there for the caller. The in-memory parser relies on that: its
 * callback advances an offset, which then marks where the samples begin.
 */
#include "WavReader.h"

#include <algorithm>
#include <cstring>

namespace
{

// Built from single bytes, so neither the host's byte order nor the alignment of p matters. The
// bytes 52 49 46 46 ("RIFF") give 0x46464952, the form in which chunk names are compared below.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Passes over n bytes of a chunk the reader does not use; false where the input ends first.
bool skip(const WavRead& read, uint64_t n)
{
    uint8_t scratch[4096];
    while (n > 0)
    {
        // 10000 bytes are passed over as 4096, 4096 and 1808; n = 0 succeeds without a read.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
        if (read(scratch, step) != step)
            return false;
        n -= step;
    }
    return true;
}

} // namespace

bool readWavHeader(const WavRead& read, uint64_t size, WavFormat& format, std::string& error)
{
    format = WavFormat{};
    uint8_t head[12];
    if (read(head, 12) != 12 || le32(head) != 0x46464952u || le32(head + 8) != 0x45564157u)
    {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool haveFormat = false;
    uint64_t pos = 12;
    // What follows `pos`: the file's rest, or, its size unknown, as much as any chunk may claim.
    const auto left = [&] { return size > 0 ? (size > pos ? size - pos : 0) : UINT64_MAX; };
    for (;;)
    {
        uint8_t chunk[8];
        const size_t got = read(chunk, 8);
        if (got != 8)
        {
            error = haveFormat ? "no data chunk" : "no fmt chunk";
            return false;
        }
        const uint32_t id = le32(chunk);
        const uint32_t length = le32(chunk + 4);
        // Advanced before left() is used, so a chunk's length is measured against what follows its
        // own 8-byte header.
        pos += 8;
        if (id == 0x20746d66u) // "fmt "
        {
            uint8_t body[40] = {};
            const size_t wanted = std::min<size_t>(length, sizeof body);
            // The bit depth ends at byte 16, so a shorter chunk cannot describe the format. The
            // length tests come first, so nothing is read for a chunk already refused.
            if (length < 16 || length > left() || read(body, wanted) != wanted)
            {
                error = "fmt chunk is truncated";
                return false;
            }
            const uint16_t tag = le16(body);
            format.channels = le16(body + 2);
            format.sampleRate = static_cast<int>(le32(body + 4));
            const int bits = le16(body + 14);
            // The extensible form carries the actual format tag in the first two bytes of its
            // sub-format field at offset 24, so it counts only if all 40 bytes are there.
            const bool extensiblePcm = tag == 0xFFFE && length >= 40 && le16(body + 24) == 1;
            if ((tag != 1 && !extensiblePcm) || bits != 16)
            {
                error = "format is not 16-bit PCM";
                return false;
            }
            if (format.channels < 1 || format.sampleRate <= 0 || format.sampleRate > 1000000)
            {
                error = "fmt chunk has no channels or no sample rate";
                return false;
            }
            haveFormat = true;
            // Chunks are padded to an even length. A length of 18 leaves 0 bytes to pass over; 41
            // leaves 1 beyond the body plus 1 of padding.
            const uint64_t rest = length - wanted + (length & 1u);
            if (!skip(read, rest))
            {
                error = "fmt chunk is truncated";
                return false;
            }
            pos += length + (length & 1u);
            continue;
        }
        if (id == 0x61746164u) // "data"
        {
            if (!haveFormat)
            {
                error = "data chunk before the fmt chunk";
                return false;
            }
            if (length > left())
            {
                error = "data chunk claims " + std::to_string(length) + " bytes, the file holds " +
                        std::to_string(left());
                return false;
            }
            // Not zero, since a fmt chunk without channels was refused above. Stereo gives 4, so a
            // length of 10 is refused.
            const uint32_t frameBytes = 2u * static_cast<uint32_t>(format.channels);
            if (length % frameBytes != 0)
            {
                error = "data chunk does not hold whole sample frames";
                return false;
            }
            format.dataBytes = length;
            return true;
        }
        if (length > left())
        {
            error = "chunk claims more bytes than the file holds";
            return false;
        }
        if (!skip(read, length + (length & 1u)))
        {
            error = haveFormat ? "no data chunk" : "no fmt chunk";
            return false;
        }
        pos += length + (length & 1u);
    }
}

bool parseWav(const uint8_t* data, size_t size, WavAudio& audio, std::string& error)
{
    audio = WavAudio{};
    if (data == nullptr)
    {
        error = "not a RIFF/WAVE file";
        return false;
    }
    size_t at = 0;
    // Gives fewer than n bytes at the end of the data, which the header reader takes as the end of
    // input.
    const WavRead read = [&](uint8_t* into, size_t n)
    {
        n = std::min(n, size - at);
        std::memcpy(into, data + at, n);
        at += n;
        return n;
    };
    WavFormat format;
    if (!readWavHeader(read, size, format, error))
        return false;
    audio.sampleRate = format.sampleRate;
    audio.channels = format.channels;
    audio.samples.resize(format.dataBytes / 2);
    // The header reader has checked dataBytes against size, so these reads stay inside data. The
    // cast restores the sign: FF FF becomes -1.
    for (size_t k = 0; k < audio.samples.size(); ++k)
        audio.samples[k] = static_cast<int16_t>(le16(data + at + 2 * k));
    return true;
}
