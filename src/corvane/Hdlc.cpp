/*
 * Turns a filled header and its buffers into an escaped frame, measures such a frame without
 * writing it, and reads the sequence number back out of one. The check sequence covers the bytes
 * as they are before escaping and leaves out the opening flag; no closing flag is written.
 * hdlc_frame_length and hdlc_build_frame walk the fields in the same order, so a change of layout
 * must be made in both, and in the skip count of hdlc_frame_sequence.
 */
#include "Hdlc.h"

namespace
{
// Eight steps of the reflected polynomial, lowest bit first. For v = 0x80, seven plain shifts
// leave 1, and the eighth step drops that bit and gives 0x8408.
constexpr uint16_t MakeEntry(uint16_t v)
{
    for (int i = 0; i < 8; ++i)
        v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
    return v;
}

struct FcsTable
{
    uint16_t entry[256];
    constexpr FcsTable() : entry()
    {
        for (int i = 0; i < 256; ++i)
            entry[i] = MakeEntry(static_cast<uint16_t>(i));
    }
};

// Filled at compile time, so no start-up order can expose a half-built table.
constexpr FcsTable kFcs;

inline bool NeedsEscape(uint8_t b)
{
    return b == HDLC_FLAG || b == HDLC_ESCAPE;
}

// 0x7E leaves as 7D 5E and 0x7D as 7D 5D, so a raw flag cannot appear in escaped output. Up to two
// bytes are written with no bounds check; the caller provides the room.
inline uint8_t* PutEscaped(uint8_t* out, uint8_t b)
{
    if (NeedsEscape(b))
    {
        *out++ = HDLC_ESCAPE;
        *out++ = static_cast<uint8_t>(b ^ 0x20);
    }
    else
    {
        *out++ = b;
    }
    return out;
}

// One pass over the bytes for both the frame check sequence and the escaped output.
inline uint8_t* PutEscapedFcs(uint8_t* out, const uint8_t* bytes, size_t length, uint16_t& fcs)
{
    for (size_t i = 0; i < length; ++i)
    {
        const uint8_t b = bytes[i];
        // Must stay the same step as in hdlc_fcs16: if the two differed, the measured and the
        // built frame could disagree on whether the FCS bytes need escaping.
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcs.entry[(fcs ^ b) & 0xFF]);
        out = PutEscaped(out, b);
    }
    return out;
}

inline size_t EscapedSize(uint8_t b)
{
    return NeedsEscape(b) ? 2 : 1;
}

bool HeaderValid(const HdlcFrameHeader& h)
{
    if (h.type != HDLC_TYPE_PLAIN && h.type != HDLC_TYPE_SCRAMBLED)
        return false;
    if (h.payloadLength != 0 && h.payload == nullptr)
        return false;
    // The limit of 34 keeps ecmLength + 1 at 35 (0x23) or less, below both escapable values, which
    // is why the length byte is written and counted as one raw byte. A plain frame ignores the ECM
    // fields.
    if (h.type == HDLC_TYPE_SCRAMBLED &&
        (h.ecmLength > HDLC_MAX_ECM || (h.ecmLength != 0 && h.ecm == nullptr)))
        return false;
    return true;
}
} // namespace

// The output needs room for up to twice length bytes.
size_t hdlc_escape(const uint8_t* input, size_t length, uint8_t* output)
{
    uint8_t* out = output;
    for (size_t i = 0; i < length; ++i)
        out = PutEscaped(out, input[i]);
    return static_cast<size_t>(out - output);
}

size_t hdlc_escaped_length(const uint8_t* input, size_t length)
{
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
        n += EscapedSize(input[i]);
    return n;
}

// The running value passes from call to call, so fields can be fed in pieces. The start value and
// the final complement are left to the caller.
uint16_t hdlc_fcs16(uint16_t fcs, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcs.entry[(fcs ^ bytes[i]) & 0xFF]);
    return fcs;
}

size_t hdlc_frame_length(const HdlcFrameHeader& h)
{
    if (!HeaderValid(h))
        return 0;
    uint16_t fcs = hdlc_fcs16(HDLC_FCS_INIT, &h.type, 1);
    // Flag and type take one byte each, since neither accepted type needs escaping. A plain frame
    // with no payload and nothing to escape comes to 2 + 4 + 2 = 8 bytes.
    size_t n = 2;
    if (h.type == HDLC_TYPE_SCRAMBLED)
    {
        const uint8_t lenByte = static_cast<uint8_t>(h.ecmLength + 1);
        fcs = hdlc_fcs16(fcs, &lenByte, 1);
        fcs = hdlc_fcs16(fcs, &h.keySequence, 1);
        fcs = hdlc_fcs16(fcs, h.ecm, h.ecmLength);
        n += 1 + EscapedSize(h.keySequence) + hdlc_escaped_length(h.ecm, h.ecmLength);
    }
    const uint8_t words[4] = {static_cast<uint8_t>(h.port), static_cast<uint8_t>(h.port >> 8),
                              static_cast<uint8_t>(h.sequence), static_cast<uint8_t>(h.sequence >> 8)};
    fcs = hdlc_fcs16(fcs, words, 4);
    fcs = hdlc_fcs16(fcs, h.payload, h.payloadLength);
    // Even a pure length needs the finished FCS, because either of its bytes may turn out to be
    // escapable and take two places.
    fcs = static_cast<uint16_t>(~fcs);
    n += hdlc_escaped_length(words, 4) + hdlc_escaped_length(h.payload, h.payloadLength);
    n += EscapedSize(static_cast<uint8_t>(fcs)) + EscapedSize(static_cast<uint8_t>(fcs >> 8));
    return n;
}

size_t hdlc_build_frame(const HdlcFrameHeader& h, uint8_t* output, size_t capacity)
{
    // Escaping can double the payload, so the frame must be known to fit before the first byte is
    // written: the worst case (every escapable byte escaped) settles most frames without a second pass.
    if (!HeaderValid(h) || output == nullptr)
        return 0;
    // Flag, type and ECM length byte count once, everything else twice: a plain payload of 100
    // bytes gives 2 + 2 * (4 + 100 + 2) = 214.
    const size_t worst = 2 + 2 * (4 + h.payloadLength + 2) +
                         (h.type == HDLC_TYPE_SCRAMBLED ? 1 + 2 * (1 + static_cast<size_t>(h.ecmLength)) : 0);
    if (worst > capacity)
    {
        const size_t need = hdlc_frame_length(h);
        if (need == 0 || need > capacity)
            return 0;
    }

    uint8_t* out = output;
    *out++ = HDLC_FLAG;
    *out++ = h.type;
    uint16_t fcs = hdlc_fcs16(HDLC_FCS_INIT, &h.type, 1);
    if (h.type == HDLC_TYPE_SCRAMBLED)
    {
        const uint8_t lenByte = static_cast<uint8_t>(h.ecmLength + 1);
        fcs = hdlc_fcs16(fcs, &lenByte, 1);
        *out++ = lenByte;
        out = PutEscapedFcs(out, &h.keySequence, 1, fcs);
        out = PutEscapedFcs(out, h.ecm, h.ecmLength, fcs);
    }
    const uint8_t words[4] = {static_cast<uint8_t>(h.port), static_cast<uint8_t>(h.port >> 8),
                              static_cast<uint8_t>(h.sequence), static_cast<uint8_t>(h.sequence >> 8)};
    out = PutEscapedFcs(out, words, 4, fcs);
    out = PutEscapedFcs(out, h.payload, h.payloadLength, fcs);
    // The complement goes out low byte first, so a receiver that runs the FCS over the unescaped
    // bytes from the type to the end arrives at HDLC_FCS_GOOD.
    fcs = static_cast<uint16_t>(~fcs);
    out = PutEscaped(out, static_cast<uint8_t>(fcs));
    out = PutEscaped(out, static_cast<uint8_t>(fcs >> 8));
    return static_cast<size_t>(out - output);
}

int hdlc_frame_sequence(const uint8_t* frame, size_t length)
{
    if (length < 2 || frame[0] != HDLC_FLAG)
        return -1;
    size_t pos = 2;
    // Unescaped field bytes to skip before the sequence: port (2), plus key sequence and ECM for 0x26.
    size_t skip = 2;
    if (frame[1] == HDLC_TYPE_SCRAMBLED)
    {
        if (length < 3)
            return -1;
        // For an ECM of 8 bytes this byte is 9, and skip becomes 11.
        skip += frame[2]; // ECM length + 1 covers the key sequence and the ECM
        pos = 3;
    }
    uint8_t seq[2];
    size_t got = 0;
    // An escape pair moves pos by two but uses up only one skip, because skip counts unescaped
    // bytes.
    while (pos < length && got < 2)
    {
        uint8_t b = frame[pos++];
        if (b == HDLC_ESCAPE)
        {
            if (pos >= length)
                return -1;
            b = static_cast<uint8_t>(frame[pos++] ^ 0x20);
        }
        if (skip > 0)
            --skip;
        else
            seq[got++] = b;
    }
    // Low byte first: 0x34 then 0x12 gives 0x1234. The FCS is not checked here.
    return got == 2 ? seq[0] | (seq[1] << 8) : -1;
}
