/*
 * Writes ancillary bytes as one data stream element and, separately, works out how many bytes a
 * bit budget allows and what they cost. The two must agree on the layout: a change to the header
 * fields here has to be repeated in the count.
 */
#include "DataStreamElement.h"

namespace
{

constexpr uint32_t kDseElementId = 4;

} // namespace

int writeDataStreamElement(const unsigned char* data, int length, BitBuffer* buffer)
{
    if (data == nullptr || length <= 0)
        return 0;
    const int bytes = length > DSE_MAX_BYTES ? DSE_MAX_BYTES : length;
    // A count of 255 announces the remainder byte, even when that is 0: 300 bytes are sent as 255
    // and 45.
    const int count = bytes < 255 ? bytes : 255;
    bitBufferPutBits(buffer, kDseElementId, 3);
    bitBufferPutBits(buffer, 0, 4); // instance tag
    bitBufferPutBits(buffer, 0, 1); // no byte alignment
    bitBufferPutBits(buffer, static_cast<uint32_t>(count), 8);
    if (count == 255)
        bitBufferPutBits(buffer, static_cast<uint32_t>(bytes - 255), 8);
    for (int i = 0; i < bytes; ++i)
        bitBufferPutBits(buffer, data[i], 8);
    return bytes;
}

int countDataStreamElementBits(unsigned availableBytes, int budgetBits, int* bytes)
{
    unsigned allowed = 0;
    // A budget of 1000 bits allows 200 bits, thus 25 bytes, which cost 216 bits with the header.
    if (budgetBits > 0)
        allowed = static_cast<unsigned>(static_cast<double>(static_cast<unsigned>(budgetBits)) * 0.2) / 8u;
    unsigned n = availableBytes < allowed ? availableBytes : allowed;
    if (n > DSE_MAX_BYTES)
        n = DSE_MAX_BYTES;
    *bytes = static_cast<int>(n);
    if (n == 0)
        return 0;
    return 16 + 8 * static_cast<int>(n) + (n >= 255 ? 8 : 0);
}
