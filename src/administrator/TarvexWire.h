// Little-endian fields of the control link's message bodies, at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace TarvexWire
{
inline void PutU32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    // A field that does not fit is dropped whole, never written in part.
    if (off + 4 > b.size())
        return;
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutU16(std::vector<uint8_t>& b, size_t off, uint16_t v)
{
    if (off + 2 > b.size())
        return;
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU8(std::vector<uint8_t>& b, size_t off, uint8_t v)
{
    if (off < b.size())
        b[off] = v;
}

inline void PutF32(std::vector<uint8_t>& b, size_t off, float f)
{
    uint32_t v;
    // Copies the bit pattern; a cast would convert the number and lose its fraction.
    std::memcpy(&v, &f, sizeof(v));
    PutU32(b, off, v);
}

// Text into a field of size bytes, 0-terminated within it.
inline void PutText(std::vector<uint8_t>& b, size_t off, size_t size, const std::string& text)
{
    if (size == 0 || off + size > b.size())
        return;
    // One byte is kept for the terminator: ten characters into a field of 8 store seven and a 0.
    // Shorter text has the rest zeroed, so no old bytes remain.
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(b.data() + off, text.data(), n);
    std::memset(b.data() + off + n, 0, size - n);
}

inline uint32_t GetU32(const std::vector<uint8_t>& b, size_t off)
{
    // A field beyond the end reads as 0, the same as a stored 0; a caller that must tell them
    // apart has to check the length.
    if (off + 4 > b.size())
        return 0;
    // Widened before shifting, as a byte shifted by 24 as an int could reach the sign bit.
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

inline int32_t GetI32(const std::vector<uint8_t>& b, size_t off)
{
    return static_cast<int32_t>(GetU32(b, off));
}

inline uint16_t GetU16(const std::vector<uint8_t>& b, size_t off)
{
    if (off + 2 > b.size())
        return 0;
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

inline uint8_t GetU8(const std::vector<uint8_t>& b, size_t off)
{
    return off < b.size() ? b[off] : 0;
}

inline float GetF32(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = GetU32(b, off);
    float f;
    std::memcpy(&f, &v, sizeof(f));
    return f;
}

// A 0-terminated text of a field; a field without its 0 byte ends at the field's end.
inline std::string GetText(const std::vector<uint8_t>& b, size_t off, size_t size)
{
    if (off >= b.size())
        return std::string();
    // The field is cut to what the message holds, so the search for the 0 byte stays inside the
    // buffer.
    size = std::min(size, b.size() - off);
    const char* p = reinterpret_cast<const char*>(b.data() + off);
    return std::string(p, strnlen(p, size));
}
} // namespace TarvexWire
