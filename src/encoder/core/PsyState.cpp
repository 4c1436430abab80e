/*
 * Builds and tears down the two record trees of the psychoacoustic model, the state kept between
 * frames and the output of one stream, and feeds new samples into the state. Each create function
 * keeps a copy of its allocator in the root record, and the matching delete function releases the
 * whole tree through that copy. The delete functions also serve as the failure path of the create
 * functions, so they must cope with a half-built tree. Feeding needs a created state, since it
 * writes into the delay lines made there.
 */
#include "PsyState.h"

#include <algorithm>

namespace
{

// No constructor runs on the memory, so a T must be usable straight from zeroed bytes.
template <typename T> T* allocRecord(const PsyAllocator* allocator, size_t count = 1)
{
    return static_cast<T*>(psyAllocZeroed(allocator, sizeof(T) * count));
}

} // namespace

int psyStateDelete(PsyState* state)
{
    if (!state)
        return 0;
    // Copied out because the allocator lives inside the record that is released last.
    const PsyAllocator allocator = state->allocator;
    psyRelease(&allocator, state->tnsScratch);
    psyRelease(&allocator, state->bandwidthController);
    psyRelease(&allocator, state->tnsDataExtra);
    psyRelease(&allocator, state->midWork);
    for (int ch = 0; ch < PSY_MAX_CHANNELS; ch++)
    {
        psyRelease(&allocator, state->tnsData[ch]);
        PsyChannel* channel = state->channels[ch];
        if (!channel)
            continue;
        // Inner to outer: the line's own storage, then its record, then the channel that points to
        // it.
        delayLineFree(channel->input, &allocator);
        psyRelease(&allocator, channel->input);
        psyRelease(&allocator, channel);
    }
    psyRelease(&allocator, state);
    return 0;
}

int psyStateCreate(PsyState** out, int channelCount, int withExtraTns, const PsyAllocator* allocator)
{
    *out = nullptr;
    if (!allocator)
        allocator = psyDefaultAllocator();
    // Zero channels is accepted and leaves just the shared buffers and the controller.
    if (channelCount < 0 || channelCount > PSY_MAX_CHANNELS)
        return 1;
    PsyState* state = allocRecord<PsyState>(allocator);
    if (!state)
        return 1;
    // Stored before any further allocation, as psyStateDelete releases through this copy even when
    // a later step fails.
    state->allocator = *allocator;

    bool ok = true;
    // The loop ends at the first failure, so later channel slots stay null for psyStateDelete to
    // skip.
    for (int ch = 0; ch < channelCount && ok; ch++)
    {
        PsyChannel* channel = allocRecord<PsyChannel>(allocator);
        state->channels[ch] = channel;
        ok = channel != nullptr;
        if (ok)
        {
            channel->input = allocRecord<DelayLine>(allocator);
            ok = channel->input != nullptr &&
                 delayLineAlloc(channel->input, PSY_DELAY_COUNT, PSY_DELAY_MIRROR, 1, allocator) == 0;
        }
        if (ok)
        {
            state->tnsData[ch] = allocRecord<TnsData>(allocator);
            ok = state->tnsData[ch] != nullptr;
        }
    }
    if (ok && withExtraTns)
    {
        state->tnsDataExtra = allocRecord<TnsData>(allocator);
        // Left null when the extra TNS record failed, so the one check below covers both
        // allocations.
        state->midWork =
            ok && state->tnsDataExtra ? allocRecord<float>(allocator, PSY_MID_WORK_FLOATS) : nullptr;
        ok = state->midWork != nullptr;
    }
    if (ok)
    {
        state->tnsScratch = allocRecord<float>(allocator, 1024);
        ok = state->tnsScratch != nullptr;
    }
    if (ok)
    {
        state->bandwidthController = allocRecord<BandwidthControl>(allocator);
        ok = state->bandwidthController != nullptr;
    }
    if (!ok)
    {
        // Frees the partial tree; the caller's pointer is still the null set on entry.
        psyStateDelete(state);
        return 1;
    }
    *out = state;
    return 0;
}

int psyOutDelete(PsyOut* output)
{
    if (!output)
        return 0;
    const PsyAllocator allocator = output->allocator;
    for (PsyOutChannel* channel : output->channels)
        psyRelease(&allocator, channel);
    for (PsyOutChannel* channel : output->plainChannels)
        psyRelease(&allocator, channel);
    for (PsyOutElement* element : output->elements)
        psyRelease(&allocator, element);
    psyRelease(&allocator, output);
    return 0;
}

int psyOutCreate(PsyOut** out, int channelCount, int elementCount, const PsyAllocator* allocator)
{
    *out = nullptr;
    if (!allocator)
        allocator = psyDefaultAllocator();
    if (channelCount < 0 || channelCount > PSY_MAX_CHANNELS || elementCount < 0 ||
        elementCount > PSY_MAX_ELEMENTS)
        return 1;
    PsyOut* output = allocRecord<PsyOut>(allocator);
    if (!output)
        return 1;
    output->allocator = *allocator;
    bool ok = true;
    for (int e = 0; e < elementCount && ok; e++)
    {
        output->elements[e] = allocRecord<PsyOutElement>(allocator);
        ok = output->elements[e] != nullptr;
        // A running average needs a non-zero start, which the zeroed record would not give.
        if (ok)
            output->elements[e]->toolsInfo.peAverage = 3500.0f;
    }
    for (int ch = 0; ch < channelCount && ok; ch++)
    {
        output->channels[ch] = allocRecord<PsyOutChannel>(allocator);
        ok = output->channels[ch] != nullptr;
        if (ok)
        {
            output->plainChannels[ch] = allocRecord<PsyOutChannel>(allocator);
            ok = output->plainChannels[ch] != nullptr;
            // A borrowed link: plainChannels stays the owner, so psyOutDelete releases the record
            // from there and not through this pointer.
            output->channels[ch]->plain = output->plainChannels[ch];
        }
    }
    if (!ok)
    {
        psyOutDelete(output);
        return 1;
    }
    *out = output;
    return 0;
}

int psyFeedInput(const float* pcm, int sampleCount, PsyState* state, const ElementConfig& elementConfig)
{
    // The interleaving stride, counting every coded channel and not just those of one element.
    const int n = elementConfig.codedChannels;
    // The analysis advances a whole frame per call, so anything else would leave the delay lines out of
    // step with it.
    if (n <= 0 || n > PSY_MAX_CHANNELS || sampleCount != 1024 * n)
        return 1;
    const int perChannel = 1024;
    float work[1024];
    for (int e = 0; e < elementConfig.elementCount && e < PSY_MAX_ELEMENTS; e++)
    {
        const ElementInfo& element = elementConfig.elements[e];
        for (int k = 0; k < element.channels && k < 2; k++)
        {
            const int ch = k == 0 ? element.firstChannel : element.secondChannel;
            // A channel without a record is passed over; the others are still fed and the call
            // still returns 0.
            if (ch < 0 || ch >= PSY_MAX_CHANNELS || !state->channels[ch])
                continue;
            // With two coded channels, sample 3 of channel 1 comes from pcm[3 * 2 + 1], that is
            // pcm[7].
            for (int i = 0; i < perChannel; i++)
                work[i] = pcm[size_t(i) * size_t(n) + size_t(ch)];
            delayLineWrite(state->channels[ch]->input, work, perChannel);
        }
    }
    return 0;
}
