/*
 * Validates and reads the unit's messages from plain byte buffers and keeps no state between
 * calls. A request takes two steps: ParseRequestHeader yields the body length, then
 * ParseRequestBody needs that same header again for its CRC.
 */
#include "FrameLinkWire.h"

#include "LittleEndian.h"

using LittleEndian::GetU32;

namespace FrameLinkWire
{
EHeader ParseRequestHeader(const uint8_t header[TarvexLink::kLinkHeaderLen], uint32_t& bodyLength)
{
    bodyLength = 0;
    if (GetU32(header) != TarvexLink::kRequestMsgId)
        return HEADER_WRONG_ID;
    bodyLength = GetU32(header + 16);
    // Added in 64 bits, since a length near 0xFFFFFFFF would wrap to a small sum in 32 bits and
    // pass the limit.
    if (static_cast<uint64_t>(bodyLength) + TarvexLink::kLinkHeaderLen > TarvexLink::kMaxRequestLen)
        return HEADER_TOO_LONG;
    return HEADER_OK;
}

bool ParseRequestWords(const uint8_t* data, size_t length, IndicationRequest& request)
{
    if (length < TarvexLink::kRequestBodyLen)
        return false;
    request.ch = GetU32(data);
    request.bc = GetU32(data + 4);
    request.alfn = GetU32(data + 8);
    request.reqSize = GetU32(data + 12);
    return true;
}

EBody ParseRequestBody(const uint8_t header[TarvexLink::kLinkHeaderLen], const uint8_t* body,
                       uint32_t bodyLength, const CCrc& crc, IndicationRequest& request)
{
    uint32_t value = 0;
    crc.Compute(body, bodyLength, &value);
    // The CRC is compared before the size, so a short body that is also damaged reports
    // BODY_BAD_CRC.
    if (value != GetU32(header + 12))
        return BODY_BAD_CRC;
    // A body shorter than a request would leave its fields unread.
    return ParseRequestWords(body, bodyLength, request) ? BODY_OK : BODY_SHORT;
}

bool IsRegistrationAccepted(const uint8_t* reply, int length)
{
    // The length test comes first and keeps the reads inside the reply.
    return length == 16 && GetU32(reply) == TarvexLink::kRegistrationMsgId && GetU32(reply + 12) == 1;
}
} // namespace FrameLinkWire
