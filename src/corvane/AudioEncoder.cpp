/*
 * Drives one encoder handle through a table of function pointers, turning byte counts into sample
 * frames and results into status codes. Open fills the handle that Encode and Flush then need, and
 * Close may be called at any time.
 */
#include "AudioEncoder.h"

#include "common/StatusCodes.h"

int CAudioEncoder::Open(const int32_t minBytesPerFrame[2], const int32_t maxBytesPerFrame[2],
                        const int32_t channelMode[2])
{
    // Reopening drops the previous handle first; otherwise it would leak.
    Close();
    if (!m_api.Complete())
        return E_FAIL;
    m_handle = m_api.open(minBytesPerFrame, maxBytesPerFrame, channelMode, &m_bandwidth, 0, &m_delay);
    return m_handle != nullptr ? 0 : E_FAIL;
}

int CAudioEncoder::Encode(const uint8_t* pcm, size_t bytes, uint8_t* const outBuffers[2], int32_t outSizes[2])
{
    // Two 16-bit channels give 4 bytes, so 4096 bytes of PCM become 1024 sample frames; a partial
    // last frame is dropped.
    const size_t frameBytes = static_cast<size_t>(m_format.channels) * m_format.bitsPerSample / 8;
    if (m_handle == nullptr || frameBytes == 0)
        return E_FAIL;
    // outSizes is overwritten only on success, so after an error it still holds the capacities.
    const int32_t capacity[2] = {outSizes[0], outSizes[1]};
    int32_t aux[5][2] = {};
    int32_t written[2] = {0, 0};
    const int32_t ok = m_api.encode(m_handle, reinterpret_cast<const int16_t*>(pcm),
                                    static_cast<int32_t>(bytes / frameBytes), outBuffers, capacity, written,
                                    aux[0], aux[1], aux[2], aux[3], aux[4]);
    if (ok == 0)
        return E_FAIL;
    outSizes[0] = written[0];
    outSizes[1] = written[1];
    return 0;
}

int CAudioEncoder::Flush(uint8_t* const outBuffers[2], int32_t outSizes[2])
{
    if (m_handle == nullptr || m_api.flush == nullptr)
        return 0;
    const int32_t capacity[2] = {outSizes[0], outSizes[1]};
    int32_t written[2] = {0, 0};
    const int result = m_api.flush(m_handle, outBuffers, capacity, written);
    if (result < 0)
        return E_FAIL;
    outSizes[0] = written[0];
    outSizes[1] = written[1];
    return result > 0 ? 1 : 0;
}

void CAudioEncoder::Close()
{
    if (m_handle != nullptr)
        m_api.close(m_handle);
    m_handle = nullptr;
}
