// The frame link's messages from the unit, from any bytes: a request header, its body and the
// registration reply. A request taken is one whose words, written anew under a fresh header with
// the CRC of its body, read back the same; a body changed in any byte fails its CRC check.
#include "Crc.h"
#include "FrameLinkWire.h"
#include "FuzzSupport.h"
#include "LittleEndian.h"

#include <cstring>
#include <vector>

using LittleEndian::GetU32;
using LittleEndian::PutU32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CCrc crc = []
    {
        CCrc c;
        c.Init(32);
        return c;
    }();
    if (size < TarvexLink::kLinkHeaderLen)
    {
        Require(!FrameLinkWire::IsRegistrationAccepted(data, static_cast<int>(size)) || size == 16);
        return 0;
    }
    Require(FrameLinkWire::IsRegistrationAccepted(data, 16) ==
            (GetU32(data) == TarvexLink::kRegistrationMsgId && GetU32(data + 12) == 1));

    const uint8_t* header = data;
    uint32_t bodyLength = 0;
    const FrameLinkWire::EHeader h = FrameLinkWire::ParseRequestHeader(header, bodyLength);
    Require((h == FrameLinkWire::HEADER_WRONG_ID) == (GetU32(header) != TarvexLink::kRequestMsgId));
    if (h != FrameLinkWire::HEADER_OK)
        return 0;
    Require(bodyLength + TarvexLink::kLinkHeaderLen <= TarvexLink::kMaxRequestLen);
    const size_t available = size - TarvexLink::kLinkHeaderLen;
    if (available < bodyLength)
        return 0;
    const uint8_t* body = data + TarvexLink::kLinkHeaderLen;

    IndicationRequest request;
    const FrameLinkWire::EBody b = FrameLinkWire::ParseRequestBody(header, body, bodyLength, crc, request);
    uint32_t bodyCrc = 0;
    crc.Compute(body, bodyLength, &bodyCrc);
    Require((b == FrameLinkWire::BODY_BAD_CRC) == (bodyCrc != GetU32(header + 12)));
    Require((b == FrameLinkWire::BODY_SHORT) == (bodyCrc == GetU32(header + 12) && bodyLength < 16));

    // The same body under a header of our own: taken, with the same words as read directly.
    std::vector<uint8_t> again(TarvexLink::kLinkHeaderLen + bodyLength);
    PutU32(again.data(), TarvexLink::kRequestMsgId);
    PutU32(again.data() + 12, bodyCrc);
    PutU32(again.data() + 16, bodyLength);
    std::memcpy(again.data() + TarvexLink::kLinkHeaderLen, body, bodyLength);
    uint32_t length2 = 0;
    Require(FrameLinkWire::ParseRequestHeader(again.data(), length2) == FrameLinkWire::HEADER_OK &&
            length2 == bodyLength);
    IndicationRequest request2;
    const FrameLinkWire::EBody b2 = FrameLinkWire::ParseRequestBody(
        again.data(), again.data() + TarvexLink::kLinkHeaderLen, bodyLength, crc, request2);
    Require(b2 == (bodyLength < 16 ? FrameLinkWire::BODY_SHORT : FrameLinkWire::BODY_OK));
    if (b2 == FrameLinkWire::BODY_OK)
    {
        IndicationRequest words;
        Require(FrameLinkWire::ParseRequestWords(body, bodyLength, words));
        Require(request2.ch == words.ch && request2.bc == words.bc && request2.alfn == words.alfn &&
                request2.reqSize == words.reqSize);
        if (b == FrameLinkWire::BODY_OK)
            Require(request.ch == words.ch && request.alfn == words.alfn);
        // One flipped bit anywhere in the body fails the CRC (a 32-bit CRC finds every one-bit error).
        const size_t at = bodyLength ? header[4] % bodyLength : 0;
        again[TarvexLink::kLinkHeaderLen + at] ^= static_cast<uint8_t>(1u << (header[5] % 8));
        IndicationRequest request3;
        Require(FrameLinkWire::ParseRequestBody(again.data(), again.data() + TarvexLink::kLinkHeaderLen,
                                                bodyLength, crc, request3) == FrameLinkWire::BODY_BAD_CRC);
    }
    return 0;
}
