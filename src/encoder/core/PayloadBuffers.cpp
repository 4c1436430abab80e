/*
 * Builds and frees the payload record as one unit: the record, its two equally sized bit buffers
 * and its float array. Creation passes a partly built record to the destroy function, which also
 * nulls the pointer, so callers get a complete record or null.
 */
#include "PayloadBuffers.h"

#include <climits>
#include <new>

PayloadBuffers* createPayloadBuffers(int sizeBytes)
{
    // Keeps sizeBytes * 8 within int: with a 32-bit int, 268435455 passes and 268435456 is
    // refused.
    if (sizeBytes <= 0 || sizeBytes > INT_MAX / 8)
        return nullptr;
    PayloadBuffers* payload = new (std::nothrow) PayloadBuffers{};
    if (payload == nullptr)
        return nullptr;
    payload->buffer = bitBufferCreate(sizeBytes * 8);
    payload->buffer2 = bitBufferCreate(sizeBytes * 8);
    payload->bandwidthChoices = new (std::nothrow) float[PAYLOAD_BANDWIDTH_CHOICES]{};
    if (payload->buffer == nullptr || payload->buffer2 == nullptr || payload->bandwidthChoices == nullptr)
        destroyPayloadBuffers(&payload);
    return payload;
}

void destroyPayloadBuffers(PayloadBuffers** payload)
{
    if (payload == nullptr || *payload == nullptr)
        return;
    bitBufferDelete(&(*payload)->buffer);
    bitBufferDelete(&(*payload)->buffer2);
    delete[](*payload)->bandwidthChoices;
    delete *payload;
    *payload = nullptr;
}
