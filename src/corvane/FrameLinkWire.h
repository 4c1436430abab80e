// The frame link's messages from the unit, read apart from the socket: the 20-byte link header of
// a request, its body (checked against the header's CRC), the 16-byte registration reply and the
// request datagram of the UDP mode. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TarvexLink.h"

namespace FrameLinkWire
{
enum EHeader
{
    HEADER_OK,
    HEADER_WRONG_ID,
    HEADER_TOO_LONG, // the body would not fit a request
};
// Request header: message id, two words the answer echoes, the body's CRC, the body length.
EHeader ParseRequestHeader(const uint8_t header[TarvexLink::kLinkHeaderLen], uint32_t& bodyLength);

enum EBody
{
    BODY_OK,
    BODY_BAD_CRC,
    BODY_SHORT, // shorter than a request's four words
};
EBody ParseRequestBody(const uint8_t header[TarvexLink::kLinkHeaderLen], const uint8_t* body,
                       uint32_t bodyLength, const CCrc& crc, IndicationRequest& request);

// The four words of a request (body or UDP datagram); false when fewer than 16 bytes.
bool ParseRequestWords(const uint8_t* data, size_t length, IndicationRequest& request);

// A whole 16-byte registration reply that accepts the channel.
bool IsRegistrationAccepted(const uint8_t* reply, int length);
} // namespace FrameLinkWire
