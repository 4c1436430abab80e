#include "Mdct.h"
#include "MdctTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

double windowValue(int sequence, int n)
{
    auto longRise = [](int i) { return double(mdctLongWindow[i]); };
    auto shortRise = [](int i) { return double(mdctShortWindow[i]); };
    if (sequence == SHORT_WINDOW)
        return n < 128 ? shortRise(n) : shortRise(255 - n);
    if (n < 1024)
    {
        if (sequence == STOP_WINDOW)
            return n < 448 ? 0.0 : n < 576 ? shortRise(n - 448) : 1.0;
        return longRise(n);
    }
    if (sequence == START_WINDOW)
        return n < 1472 ? 1.0 : n < 1600 ? shortRise(1599 - n) : 0.0;
    return longRise(2047 - n);
}

std::vector<double> directMdct(const std::vector<float>& x, int sequence)
{
    const int N = sequence == SHORT_WINDOW ? 256 : 2048;
    const double n0 = N / 4.0 + 0.5;
    std::vector<double> out(N / 2);
    for (int k = 0; k < N / 2; k++)
    {
        double sum = 0;
        for (int n = 0; n < N; n++)
            sum += windowValue(sequence, n) * x[n] * std::cos(2.0 * M_PI / N * (n + n0) * (k + 0.5));
        out[k] = sum;
    }
    return out;
}

std::vector<float> noise(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& s : v)
        s = dist(rng);
    return v;
}

} // namespace

TEST(Mdct, MatchesDirectFormulaForEverySequence)
{
    for (int sequence : {LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW})
    {
        const int N = sequence == SHORT_WINDOW ? 256 : 2048;
        const auto x = noise(N, 7 + sequence);
        std::vector<float> out(N / 2, 0.0f);
        EXPECT_EQ(mdctForward(x.data(), out.data(), sequence), 0);
        const auto ref = directMdct(x, sequence);
        double peak = 0;
        for (double v : ref)
            peak = std::max(peak, std::fabs(v));
        for (int k = 0; k < N / 2; k++)
            ASSERT_NEAR(out[k], ref[k], 2e-5 * peak) << "sequence " << sequence << " line " << k;
    }
}
