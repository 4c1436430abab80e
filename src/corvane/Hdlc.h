// HDLC-like framing of data packets: flag 0x7E, escape 0x7D, FCS-16 of RFC 1662.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_TYPE_PLAIN = 0x21;
constexpr uint8_t HDLC_TYPE_SCRAMBLED = 0x26;
constexpr uint16_t HDLC_FCS_INIT = 0xFFFF;
constexpr uint16_t HDLC_FCS_GOOD = 0xF0B8;
constexpr size_t HDLC_MAX_ECM = 34;

// What a producer fills before framing; not a wire format.
struct HdlcFrameHeader
{
    uint8_t type = HDLC_TYPE_PLAIN;
    uint16_t port = 0;
    uint16_t sequence = 0;
    uint8_t keySequence = 0; // type 0x26 only
    uint8_t ecmLength = 0;   // type 0x26 only
    const uint8_t* ecm = nullptr;
    size_t payloadLength = 0;
    const uint8_t* payload = nullptr;
};

size_t hdlc_escape(const uint8_t* input, size_t length, uint8_t* output);
size_t hdlc_escaped_length(const uint8_t* input, size_t length);
uint16_t hdlc_fcs16(uint16_t fcs, const uint8_t* bytes, size_t length);
// Exact length of the frame hdlc_build_frame would write; 0 when the header cannot be framed
// (unknown type, an ECM longer than 34 bytes, a missing buffer).
size_t hdlc_frame_length(const HdlcFrameHeader& header);
// Frame length, or 0 when the header cannot be framed or the frame would not fit in capacity bytes;
// nothing is written in that case.
size_t hdlc_build_frame(const HdlcFrameHeader& header, uint8_t* output, size_t capacity);
// The sequence field of a built frame (for log lines); -1 when the frame is too short.
int hdlc_frame_sequence(const uint8_t* frame, size_t length);
