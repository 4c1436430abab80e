// The memo the frame's estimation passes share: an analysis is taken from it only under the key it was
// kept under, in the frame it was kept in.
#include "EstimationMemo.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

SbrEstimationMemo::Key keyOf(int what, int a, int b)
{
    SbrEstimationMemo::Key key(what);
    key.put(a).put(b);
    return key;
}

} // namespace

TEST(EstimationMemo, KeptAnswersOnlyUnderTheirKeyAndFrame)
{
    SbrEstimationMemo& memo = sbrEstimationMemo();
    int runs = 0;
    auto ask = [&](const SbrEstimationMemo::Key& key, double value)
    {
        return sbrRemembered(key,
                             [&]
                             {
                                 ++runs;
                                 return value;
                             });
    };
    // Outside a frame every ask runs.
    EXPECT_EQ(ask(keyOf(1, 2, 3), 4.0), 4.0);
    EXPECT_EQ(ask(keyOf(1, 2, 3), 5.0), 5.0);
    EXPECT_EQ(runs, 2);

    memo.begin();
    runs = 0;
    EXPECT_EQ(ask(keyOf(1, 2, 3), 4.0), 4.0);
    EXPECT_EQ(ask(keyOf(1, 2, 3), 9.0), 4.0); // kept
    EXPECT_EQ(runs, 1);
    // Keys that differ anywhere, also past the words the hash reads, are told apart.
    SbrEstimationMemo::Key longA(7), longB(7);
    for (int i = 0; i < 40; ++i)
    {
        longA.put(i);
        longB.put(i == 39 ? -1 : i);
    }
    EXPECT_EQ(ask(longA, 1.0), 1.0);
    EXPECT_EQ(ask(longB, 2.0), 2.0);
    EXPECT_EQ(ask(keyOf(2, 2, 3), 6.0), 6.0);
    EXPECT_EQ(runs, 4);
    // A key longer than the memo holds is never kept.
    SbrEstimationMemo::Key tooLong(8);
    for (int i = 0; i < SbrEstimationMemo::kMaxWords + 1; ++i)
        tooLong.put(i);
    EXPECT_EQ(ask(tooLong, 3.0), 3.0);
    EXPECT_EQ(ask(tooLong, 3.5), 3.5);
    EXPECT_EQ(runs, 6);
    // Many keys (the table grows past its first size): each keeps its own values.
    for (int i = 0; i < 5000; ++i)
    {
        double values[3] = {1.0 * i, 2.0 * i, -1.0 * i};
        sbrRemembered(keyOf(3, i, i % 7), values, 3, [](double*) {});
    }
    for (int i = 0; i < 5000; ++i)
    {
        double values[3] = {};
        bool ran = false;
        sbrRemembered(keyOf(3, i, i % 7), values, 3, [&](double*) { ran = true; });
        ASSERT_FALSE(ran) << i;
        EXPECT_EQ(values[0], 1.0 * i);
        EXPECT_EQ(values[2], -1.0 * i);
    }
    memo.end();

    // The next frame keeps nothing of the last.
    memo.begin();
    runs = 0;
    EXPECT_EQ(ask(keyOf(1, 2, 3), 8.0), 8.0);
    EXPECT_EQ(ask(keyOf(1, 2, 3), 0.0), 8.0);
    EXPECT_EQ(runs, 1);
    memo.end();
}

TEST(EstimationMemo, IndexVectorsAreNamedByTheirContents)
{
    SbrEstimationMemo& memo = sbrEstimationMemo();
    memo.begin();
    std::vector<int> a(64), b(64), c(64);
    for (int k = 0; k < 64; ++k)
        a[k] = b[k] = c[k] = k < 20 ? -1 : k - 18;
    c[40] = 5;
    const int idA = memo.indexVectorId(a.data(), 64);
    EXPECT_GE(idA, 0);
    EXPECT_EQ(memo.indexVectorId(b.data(), 64), idA);
    EXPECT_EQ(memo.indexVectorId(a.data(), 64), idA);
    EXPECT_NE(memo.indexVectorId(c.data(), 64), idA);
    EXPECT_EQ(memo.indexVectorId(nullptr, 64), -1);
    memo.end();
}

// A buffer found to hold what another does (a pair's channels fed the same signal) is named by the other
// in keys: an analysis kept for one answers for both, in the open frame only, and other buffers keep
// their own names.
TEST(EstimationMemo, AliasedBuffersShareAnalysesInTheirFrameOnly)
{
    SbrEstimationMemo& memo = sbrEstimationMemo();
    float first[4] = {}, second[4] = {}, third[4] = {}, other[4] = {};
    int runs = 0;
    auto ask = [&](const float* buffer, double value)
    {
        SbrEstimationMemo::Key key(11);
        key.put(static_cast<const void*>(buffer)).put(3);
        return sbrRemembered(key,
                             [&]
                             {
                                 ++runs;
                                 return value;
                             });
    };
    memo.alias(second, first); // outside a frame: not taken
    memo.begin();
    EXPECT_EQ(memo.named(second), second);
    memo.alias(second, first);
    memo.alias(third, second); // named by the first too
    EXPECT_EQ(memo.named(second), first);
    EXPECT_EQ(memo.named(third), first);
    EXPECT_EQ(memo.named(other), other);
    EXPECT_EQ(ask(first, 1.0), 1.0);
    EXPECT_EQ(ask(second, 2.0), 1.0);
    EXPECT_EQ(ask(third, 3.0), 1.0);
    EXPECT_EQ(ask(other, 4.0), 4.0);
    EXPECT_EQ(runs, 2);
    memo.end();
    EXPECT_EQ(memo.named(second), second);

    // The next frame names each buffer by itself until told otherwise.
    memo.begin();
    runs = 0;
    EXPECT_EQ(ask(first, 5.0), 5.0);
    EXPECT_EQ(ask(second, 6.0), 6.0);
    EXPECT_EQ(runs, 2);
    memo.end();
}
