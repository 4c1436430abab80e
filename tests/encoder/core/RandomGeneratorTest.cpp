/*
 * Checks a uniform random generator value for value, with exact equality instead of tolerances. A
 * small owner creates and deletes one state per instance and hands drawn numbers back as a vector.
 * The first value is rebuilt from the seeding recurrence and later ones from the sequence's own
 * past; the other tests compare two instances that were read in different portions or seeded in
 * different ways.
 */
#include "RandomGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

struct Generator
{
    Generator() : state(randomCreate()) {}
    ~Generator() { randomDelete(&state); }
    std::vector<double> draw(int n)
    {
        std::vector<double> v(static_cast<size_t>(n));
        randomFill(state, n, v.data());
        return v;
    }
    RandomState* state;
};

} // namespace

TEST(RandomGenerator, FirstValueComesFromTheSeedBits)
{
    // Seed 1802: i = 12, j = 34, k = 56, l = 78; the first value's 24 bits in halving weights.
    int i = 12, j = 34, k = 56, l = 78;
    double expected = 0.0;
    double weight = 0.5;
    for (int bit = 0; bit < 24; ++bit)
    {
        // First round: 12 * 34 % 179 = 50 and 50 * 56 % 179 = 115, while l goes from 78 to 79; 79
        // * 115 % 64 = 61 is at least 32, so the top bit is set and adds 0.5.
        const int m = (((i * j) % 179) * k) % 179;
        i = j;
        j = k;
        k = m;
        l = (53 * l + 1) % 169;
        if ((l * m) % 64 >= 32)
            expected += weight;
        weight *= 0.5;
    }
    Generator g;
    EXPECT_EQ(g.draw(1)[0], expected);
}

TEST(RandomGenerator, SequenceFollowsTheLags)
{
    Generator g;
    const std::vector<double> x = g.draw(2000);
    for (double v : x)
        ASSERT_TRUE(v >= 0.0 && v < 1.0);
    for (size_t n = 607; n < x.size(); ++n)
    {
        // The sum of two values below 1 wraps by dropping its whole part: 0.75 + 0.5 gives 0.25.
        const double sum = x[n - 607] + x[n - 273];
        ASSERT_EQ(x[n], sum - std::floor(sum)) << n;
    }
}

TEST(RandomGenerator, CallsContinueOneSequenceAndInstancesAreIndependent)
{
    Generator a;
    Generator b;
    const std::vector<double> whole = a.draw(1500);
    std::vector<double> parts = b.draw(5);
    // 5 + 600 + 895 makes the 1500 of the whole draw; counts of 0 and -3 must leave the sequence
    // where it is, with no output array needed.
    for (int n : {600, 0, -3, 895})
    {
        const std::vector<double> more = b.draw(n > 0 ? n : 0);
        if (n <= 0)
            randomFill(b.state, n, nullptr);
        parts.insert(parts.end(), more.begin(), more.end());
    }
    EXPECT_EQ(parts, whole);
}

TEST(RandomGenerator, Seeding)
{
    Generator fresh;
    Generator zero;
    randomSeed(zero.state, 0); // keeps the stored seed 1802
    EXPECT_EQ(zero.draw(700), fresh.draw(700));

    Generator other;
    randomSeed(other.state, 4711);
    Generator other2;
    randomSeed(other2.state, 4711);
    const std::vector<double> a = other.draw(10);
    EXPECT_EQ(a, other2.draw(10));
    EXPECT_NE(a, Generator().draw(10));

    // The handed-out count survives a new seed: the next value is the new table's 11th.
    randomSeed(other.state, 1802);
    EXPECT_EQ(other.draw(1)[0], Generator().draw(11)[10]);

    Generator v1;
    Generator v2;
    vecRandomSeed(v1.state, 31328 + 4711);
    randomSeed(v2.state, 4711);
    float floats[25];
    vecRandomFill(v1.state, floats, 25);
    const std::vector<double> doubles = v2.draw(25);
    for (int n = 0; n < 25; ++n)
        EXPECT_EQ(floats[n], static_cast<float>(doubles[static_cast<size_t>(n)]));
}
