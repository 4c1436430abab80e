/*
 * Tests the two queues against small hand-traced contents. ContentQue takes items from a producer
 * and signals when few enough remain; its clock is passed in, so rates are tested without
 * sleeping, and one test runs both ends on separate threads. PsdByteQue has no end: it repeats its
 * content byte by byte, and falls back to 0x7E when it has none.
 */
#include "ContentQue.h"
#include "PsdByteQue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(ContentQue, LowWaterEventAtOrBelowTheMark)
{
    ContentQue q(2);
    q.Push(Bytes{1});
    q.Push(Bytes{2});
    EXPECT_EQ(q.GetSize(), 2u);
    EXPECT_TRUE(q.WaitLowWater(0));
    // The successful wait above used up the signal, though the size is still at the mark of 2.
    EXPECT_FALSE(q.WaitLowWater(0)) << "auto-reset";
    q.Push(Bytes{3});
    EXPECT_EQ(q.GetSize(), 3u);
    EXPECT_FALSE(q.WaitLowWater(0));
    EXPECT_FALSE(q.IsAtLowWater());
    int hooked = 0;
    q.SetLowWaterHook([&] { ++hooked; });
    Bytes item;
    ASSERT_TRUE(q.Pop(item));
    EXPECT_EQ(item, Bytes{1});
    EXPECT_TRUE(q.IsAtLowWater());
    // The pop from 3 items to 2 and this size query must run the hook once between them, not once
    // each.
    q.GetSize();
    EXPECT_EQ(hooked, 1);
}

TEST(ContentQue, EmptyItemsAreRefusedAndOrderIsKept)
{
    ContentQue q(0);
    EXPECT_FALSE(q.Push(Bytes{}));
    EXPECT_FALSE(q.Push(nullptr, 4));
    const uint8_t two[] = {7, 8};
    EXPECT_FALSE(q.Push(two, 0));
    EXPECT_EQ(q.GetSize(), 0u);
    EXPECT_TRUE(q.Push(two, 2));
    EXPECT_TRUE(q.Push(Bytes{9}));
    EXPECT_EQ(q.QueuedBytes(), 3u);
    Bytes a, b, c;
    EXPECT_TRUE(q.Pop(a));
    EXPECT_TRUE(q.Pop(b));
    EXPECT_FALSE(q.Pop(c));
    EXPECT_EQ(a, (Bytes{7, 8}));
    EXPECT_EQ(b, Bytes{9});
    EXPECT_EQ(q.QueuedBytes(), 0u);
}

TEST(ContentQue, ByteRateOverWholeSeconds)
{
    std::time_t now = 1000;
    ContentQue q(0, [&] { return now; });
    q.Push(Bytes(300, 1));
    q.Push(Bytes(300, 1));
    Bytes item;
    q.Pop(item);
    EXPECT_EQ(q.ByteRate(), 0u) << "first second";
    now = 1002;
    q.Pop(item);
    // By 1002 two whole seconds have passed and 600 bytes have gone through, so 600 / 2 = 300.
    EXPECT_EQ(q.ByteRate(), 300u);
    EXPECT_EQ(q.LastRate(), 300u);
}

TEST(ContentQue, ProducerAndConsumerThreadsLoseNothing)
{
    ContentQue q(4);
    constexpr int kItems = 2000;
    std::thread producer(
        [&]
        {
            for (int i = 0; i < kItems; ++i)
                q.Push(Bytes{static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
        });
    int next = 0;
    Bytes item;
    // The spin limit turns a lost item into a failed count instead of an endless loop.
    for (int spins = 0; next < kItems && spins < 50000000; ++spins)
    {
        if (!q.Pop(item))
        {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(item[0] | (item[1] << 8), next);
        ++next;
    }
    producer.join();
    EXPECT_EQ(next, kItems);
}

TEST(PsdByteQue, CarouselAndInterrupts)
{
    const uint8_t abc[] = {'A', 'B', 'C'};
    const uint8_t xy[] = {'X', 'Y'};
    auto take = [](PsdByteQue& q, int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(q.NextByte());
        return s;
    };

    PsdByteQue fresh;
    EXPECT_EQ(fresh.NextByte(), 0x7E);

    PsdByteQue q;
    q.SetContent(abc, 3, false);
    EXPECT_EQ(take(q, 7), "ABCABCA");

    PsdByteQue cut;
    cut.SetContent(abc, 3, false);
    EXPECT_EQ(take(cut, 1), "A");
    // With true the new content cuts in at once, so B and C are never sent.
    cut.SetContent(xy, 2, true);
    EXPECT_EQ(take(cut, 5), "XYXYX");

    PsdByteQue wait;
    wait.SetContent(abc, 3, false);
    EXPECT_EQ(take(wait, 1), "A");
    // With false the running pass finishes first: BC, then XY from its start.
    wait.SetContent(xy, 2, false);
    EXPECT_EQ(take(wait, 6), "BCXYXY");

    uint8_t block[5];
    wait.NextBytes(block, 5);
    EXPECT_EQ(std::string(block, block + 5), "XYXYX");

    wait.Clear();
    EXPECT_EQ(wait.NextByte(), 0x7E);
    wait.SetContent(nullptr, 0, true);
    EXPECT_EQ(wait.NextByte(), 0x7E);
}
