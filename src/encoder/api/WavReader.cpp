#include "WavReader.h"

namespace
{

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

bool parseWav(const uint8_t* data, size_t size, WavAudio& audio, std::string& error)
{
    audio = WavAudio{};
    if (data == nullptr || size < 12 || le32(data) != 0x46464952u || le32(data + 8) != 0x45564157u)
    {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool haveFormat = false;
    int bits = 0;
    size_t pos = 12;
    while (pos + 8 <= size)
    {
        const uint32_t id = le32(data + pos);
        const uint32_t length = le32(data + pos + 4);
        pos += 8;
        const size_t left = size - pos;
        if (id == 0x20746d66u) // "fmt "
        {
            if (length < 16 || length > left)
            {
                error = "fmt chunk is truncated";
                return false;
            }
            const uint16_t tag = le16(data + pos);
            audio.channels = le16(data + pos + 2);
            audio.sampleRate = static_cast<int>(le32(data + pos + 4));
            bits = le16(data + pos + 14);
            const bool extensiblePcm = tag == 0xFFFE && length >= 40 && le16(data + pos + 24) == 1;
            if ((tag != 1 && !extensiblePcm) || bits != 16)
            {
                error = "format is not 16-bit PCM";
                return false;
            }
            if (audio.channels < 1 || audio.sampleRate <= 0 || audio.sampleRate > 1000000)
            {
                error = "fmt chunk has no channels or no sample rate";
                return false;
            }
            haveFormat = true;
        }
        else if (id == 0x61746164u) // "data"
        {
            if (!haveFormat)
            {
                error = "data chunk before the fmt chunk";
                return false;
            }
            if (length > left)
            {
                error = "data chunk claims " + std::to_string(length) + " bytes, the file holds " +
                        std::to_string(left);
                return false;
            }
            const size_t frameBytes = 2u * static_cast<size_t>(audio.channels);
            if (length % frameBytes != 0)
            {
                error = "data chunk does not hold whole sample frames";
                return false;
            }
            audio.samples.resize(length / 2);
            for (size_t k = 0; k < audio.samples.size(); ++k)
                audio.samples[k] = static_cast<int16_t>(le16(data + pos + 2 * k));
            return true;
        }
        if (length > left)
        {
            error = "chunk claims more bytes than the file holds";
            return false;
        }
        pos += length + (length & 1u);
    }
    error = haveFormat ? "no data chunk" : "no fmt chunk";
    return false;
}
