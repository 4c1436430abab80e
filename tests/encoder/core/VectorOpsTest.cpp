/*
 * Checks the vector helpers against results small enough to work out by hand. The float inputs are
 * exact in binary, as are their results, so whole arrays can be compared with no tolerance. Calls
 * within a test often reuse one output buffer, so each expectation has to stay directly after the
 * call it checks.
 */
#include "VectorOps.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VectorOps, CeilLog2)
{
    // Rounds up between powers of two: 5 lies between 4 and 8 and gives 3. Zero has no logarithm,
    // and is pinned to 0 like 1.
    const int expected[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {1024, 10}};
    for (const auto& c : expected)
        EXPECT_EQ(ceilLog2(c[0]), c[1]) << c[0];
}

TEST(VectorOps, ElementWiseFloat)
{
    const float a[] = {1.0f, -2.0f, 3.5f};
    const float b[] = {2.0f, 4.0f, -0.5f};
    float out[3];
    vecAdd(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{3.0f, 2.0f, 3.0f}));
    vecSub(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{-1.0f, -6.0f, 4.0f}));
    vecMul(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2.0f, -8.0f, -1.75f}));
    vecDiv(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0.5f, -0.5f, -7.0f}));
    vecScale(2.0f, a, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2.0f, -4.0f, 7.0f}));
    vecMax(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2.0f, 4.0f, 3.5f}));
    vecMin(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1.0f, -2.0f, -0.5f}));
    vecAbs(a, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1.0f, 2.0f, 3.5f}));
    // The lower bound comes first: -2 rises to -1 and 3.5 drops to 3.
    vecClip(-1.0f, 3.0f, a, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1.0f, -1.0f, 3.0f}));

    // In place and n = 0.
    float c[] = {1.0f, 2.0f};
    vecAdd(c, c, c, 2);
    EXPECT_EQ(std::vector<float>(c, c + 2), (std::vector<float>{2.0f, 4.0f}));
    // A count of zero must write nothing, so c still holds 2 and 4 after both calls.
    vecFill(9.0f, c, 0);
    vecScale(3.0f, c, c, 0);
    EXPECT_EQ(std::vector<float>(c, c + 2), (std::vector<float>{2.0f, 4.0f}));
    vecFill(9.0f, c, 1);
    EXPECT_EQ(std::vector<float>(c, c + 2), (std::vector<float>{9.0f, 4.0f}));
}

TEST(VectorOps, StridedForms)
{
    const float a[] = {1, 10, 2, 20, 3, 30};
    const float b[] = {4, 5, 6};
    float out[6] = {};
    // Each stride follows its pointer and counts elements, while the last argument counts the
    // values processed. Here 1, 2, 3 meet 4, 5, 6, and the zeros left between the sums show that
    // skipped slots stay untouched.
    vecAddStrided(a, 2, b, 1, out, 2, 3);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{5, 0, 7, 0, 9, 0}));
    vecScaleStrided(-1.0f, a + 1, 2, out, 1, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{-10, -20, -30}));
    EXPECT_FLOAT_EQ(vecDotStrided(a, 2, b, 1, 3), 1 * 4 + 2 * 5 + 3 * 6);

    const int32_t src[] = {1, 2, 3, 4, 5, 6};
    int32_t dst[6] = {};
    intVecCopyStrided(src, 3, dst, 2, 2);
    EXPECT_EQ(std::vector<int32_t>(dst, dst + 6), (std::vector<int32_t>{1, 0, 4, 0, 0, 0}));
    // Starting at dst[1] with stride 2 fills slots 1, 3 and 5, leaving the copied 1 and 4 in
    // place.
    intVecFillStrided(7, dst + 1, 2, 3);
    EXPECT_EQ(std::vector<int32_t>(dst, dst + 6), (std::vector<int32_t>{1, 7, 4, 7, 0, 7}));
}

TEST(VectorOps, ReductionsAndCopies)
{
    const float a[] = {1.0f, 2.0f, 3.0f};
    const float b[] = {1.0f, 0.0f, 5.0f};
    EXPECT_FLOAT_EQ(vecDot(a, b, 3), 16.0f);
    EXPECT_FLOAT_EQ(vecSumSquares(a, 3), 14.0f);
    // The differences are 0, 2 and -2, so the squares sum to 8.
    EXPECT_FLOAT_EQ(vecSumSquaredDiff(a, b, 3), 8.0f);
    EXPECT_EQ(vecDot(a, b, 0), 0.0f);
    EXPECT_EQ(vecSumSquares(a, 0), 0.0f);

    int32_t ints[] = {1, 2, 3, 4};
    vecCopyInts(ints, ints + 1, 3); // overlapping copies move like memmove
    // A plain ascending copy would reread its own output and give 1, 1, 1, 1.
    EXPECT_EQ(std::vector<int32_t>(ints, ints + 4), (std::vector<int32_t>{1, 1, 2, 3}));
    float f[2] = {};
    vecCopyWords(a, f, 2);
    EXPECT_EQ(std::vector<float>(f, f + 2), (std::vector<float>{1.0f, 2.0f}));
    vecCopyWords(b, f, -1);
    EXPECT_EQ(f[0], 1.0f);

    const int32_t v[] = {-5, 0, 9, 10, 11};
    int32_t clipped[5];
    intVecClip(0, 10, v, clipped, 5);
    EXPECT_EQ(std::vector<int32_t>(clipped, clipped + 5), (std::vector<int32_t>{0, 0, 9, 10, 10}));
}
