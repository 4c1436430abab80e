/*
 * Checks the lifetime of the psychoacoustic state and output objects, and the feeding of input
 * samples into the delay lines. The allocation tests first count the allocations of a successful
 * creation, then repeat it once for each of them with that one failing. A counter of held blocks
 * shows whether a failed creation gave everything back. The last test feeds interleaved stereo and
 * reads it back for each channel.
 */
#include "PsyState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{

// Fails the k-th allocation (1-based; 0 never) and counts what is still held.
struct FailingAllocator
{
    int failAt = 0;
    int calls = 0;
    int live = 0;

    static void* allocate(void* context, size_t bytes)
    {
        auto* self = static_cast<FailingAllocator*>(context);
        // The count goes up before the comparison, so the first call is number 1 and a failAt of 0
        // matches none.
        if (++self->calls == self->failAt)
            return nullptr;
        // Reached only when the call is not made to fail, so live counts blocks handed out and not
        // yet returned.
        self->live++;
        return std::malloc(bytes);
    }

    static void release(void* context, void* block)
    {
        // Each release counts, even one of a null block, so live returns to zero only if releases
        // match the blocks handed out.
        static_cast<FailingAllocator*>(context)->live--;
        std::free(block);
    }

    // The record points back at this object, which must outlive every call made through it.
    PsyAllocator allocator() { return PsyAllocator{allocate, release, this}; }
};

} // namespace

TEST(PsyState, EveryAllocationFailureOfTheStateFreesWhatWasMade)
{
    for (int withExtra : {0, 1})
        for (int channels : {1, 2})
        {
            FailingAllocator counter;
            PsyAllocator a = counter.allocator();
            PsyState* state = nullptr;
            ASSERT_EQ(psyStateCreate(&state, channels, withExtra, &a), 0);
            // Taken before the delete from a run that succeeds, so the loop below reaches each
            // allocation without a fixed number that would need updating.
            const int total = counter.calls;
            psyStateDelete(state);
            EXPECT_EQ(counter.live, 0);

            for (int k = 1; k <= total; k++)
            {
                FailingAllocator failing;
                failing.failAt = k;
                PsyAllocator f = failing.allocator();
                // A non-null start value proves that a failed creation writes null itself and does
                // not just leave the pointer alone.
                PsyState* s = reinterpret_cast<PsyState*>(0x1);
                EXPECT_EQ(psyStateCreate(&s, channels, withExtra, &f), 1) << "allocation " << k;
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(failing.live, 0) << "allocation " << k << " of " << total;
            }
        }
}

TEST(PsyState, EveryAllocationFailureOfTheOutputFreesWhatWasMade)
{
    FailingAllocator counter;
    PsyAllocator a = counter.allocator();
    PsyOut* out = nullptr;
    ASSERT_EQ(psyOutCreate(&out, 2, 2, &a), 0);
    // The second element is checked too, so the starting value has to be set in each element and
    // not only in the first.
    EXPECT_EQ(out->elements[1]->toolsInfo.peAverage, 3500.0f);
    const int total = counter.calls;
    psyOutDelete(out);
    EXPECT_EQ(counter.live, 0);
    for (int k = 1; k <= total; k++)
    {
        FailingAllocator failing;
        failing.failAt = k;
        PsyAllocator f = failing.allocator();
        PsyOut* o = nullptr;
        EXPECT_EQ(psyOutCreate(&o, 2, 2, &f), 1);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(failing.live, 0) << "allocation " << k;
    }
}

TEST(PsyState, DeleteAcceptsNullAndOneChannelLeavesTheSecondSlotEmpty)
{
    EXPECT_EQ(psyStateDelete(nullptr), 0);
    EXPECT_EQ(psyOutDelete(nullptr), 0);
    PsyState* state = nullptr;
    ASSERT_EQ(psyStateCreate(&state, 1, 0, nullptr), 0);
    EXPECT_NE(state->channels[0], nullptr);
    EXPECT_EQ(state->channels[1], nullptr);
    EXPECT_EQ(state->tnsData[1], nullptr);
    EXPECT_EQ(state->tnsDataExtra, nullptr);
    EXPECT_NE(state->tnsScratch, nullptr);
    psyStateDelete(state);

    PsyOut* out = nullptr;
    ASSERT_EQ(psyOutCreate(&out, 1, 1, nullptr), 0);
    EXPECT_EQ(out->channels[1], nullptr);
    EXPECT_EQ(out->elements[1], nullptr);
    psyOutDelete(out);

    // Three channels are refused. The pointer still holds the address of the state deleted above,
    // so the null check shows that it was overwritten.
    EXPECT_EQ(psyStateCreate(&state, 3, 0, nullptr), 1);
    EXPECT_EQ(state, nullptr);
}

TEST(PsyState, FeedInputDeinterleavesIntoTheDelayLines)
{
    PsyState* state = nullptr;
    ASSERT_EQ(psyStateCreate(&state, 2, 0, nullptr), 0);
    for (int ch = 0; ch < 2; ch++)
        delayLineInit(state->channels[ch]->input, PSY_DELAY_WRITE_AHEAD, PSY_DELAY_COUNT, PSY_DELAY_MIRROR,
                      1);
    ElementConfig layout{};
    layout.codedChannels = 2;
    layout.elementCount = 1;
    layout.elements[0] = {2, 0, 1, 1.0f, 64000, ELEMENT_PAIR};

    std::vector<float> pcm(2048);
    for (int i = 0; i < 1024; i++)
    {
        // The channels get opposite signs, so swapped or mixed channels would show from the second
        // sample on.
        pcm[2 * i] = float(i);
        pcm[2 * i + 1] = float(-i);
    }
    // Anything but a whole frame is refused and moves nothing.
    for (int count : {0, 1, 2046, 2047, 2050, 4096, -2048})
    {
        // A whole frame here is 1024 x 2 = 2048 values. The list includes the nearest even and odd
        // counts, two whole frames at once and a negative size.
        EXPECT_EQ(psyFeedInput(pcm.data(), count, state, layout), 1) << count;
        EXPECT_EQ(state->channels[0]->input->writePos, PSY_DELAY_WRITE_AHEAD);
    }

    for (int frame = 0; frame < 3; frame++)
    {
        ASSERT_EQ(psyFeedInput(pcm.data(), 2048, state, layout), 0);
        // The newest 1024 samples are the look-ahead, contiguous through the mirror.
        const float* left = delayLineSlot(state->channels[0]->input, PSY_DELAY_WRITE_AHEAD, 0);
        const float* right = delayLineSlot(state->channels[1]->input, PSY_DELAY_WRITE_AHEAD, 0);
        for (int i = 0; i < 1024; i++)
        {
            ASSERT_EQ(left[i], float(i));
            ASSERT_EQ(right[i], float(-i));
        }
        // The test moves both lines on by one frame itself, so the next feed is checked at a new
        // position.
        delayLineAdvance(state->channels[0]->input, 1024);
        delayLineAdvance(state->channels[1]->input, 1024);
    }
    psyStateDelete(state);
}
