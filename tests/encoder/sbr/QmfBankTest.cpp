// The fast analysis against the bank's direct formula, with the window taken from the standard's
// prototype file and the four values at phase 127 as the bank states them.
#include "QmfBank.h"
#include "SbrTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{

std::filesystem::path tablesDir()
{
    for (std::filesystem::path p = KESTROM_SOURCE_DIR; !p.empty() && p != p.parent_path();
         p = p.parent_path())
    {
        const auto candidate = p.parent_path() / "shared" / "tables";
        if (std::filesystem::exists(candidate / "sbr_qmf_prototype.txt"))
            return candidate;
    }
    return {};
}

std::vector<double> prototype()
{
    std::vector<double> c;
    std::ifstream in(tablesDir() / "sbr_qmf_prototype.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            c.push_back(std::stod(line));
    return c;
}

const double kPhase127[5] = {-0.013271822, -0.361158990, 0.361158990, 0.013271822, 0.0};

// w(s): tap s + 1 for phases 0..63, tap 639 - s for phases 64..126, the stated values at phase 127.
double window(const std::vector<double>& c, int s)
{
    const int j = s % 128, b = s / 128;
    if (j == 127)
        return kPhase127[b];
    return j <= 63 ? c[s + 1] : c[639 - s];
}

class DirectQmf
{
public:
    explicit DirectQmf(std::vector<double> c) : m_c(std::move(c)), m_state(640, 0.0) {}
    std::vector<std::complex<double>> column(const float* input)
    {
        m_state.erase(m_state.begin(), m_state.begin() + 64);
        m_state.insert(m_state.end(), input, input + 64);
        std::vector<std::complex<double>> out(64);
        const double pi = std::acos(-1.0);
        for (int k = 0; k < 64; ++k)
            for (int s = 0; s < 640; ++s)
                out[k] += window(m_c, s) * m_state[s] *
                          std::polar(1.0, pi * (k + 0.5) * (((127 - s) % 128 + 128) % 128) / 64.0);
        return out;
    }

private:
    std::vector<double> m_c;
    std::vector<double> m_state;
};

struct Frame
{
    std::vector<std::vector<float>> re, im;
    std::vector<float*> reRows, imRows;
    explicit Frame(int columns) : re(columns, std::vector<float>(64)), im(columns, std::vector<float>(64))
    {
        for (int i = 0; i < columns; ++i)
        {
            reRows.push_back(re[i].data());
            imRows.push_back(im[i].data());
        }
    }
};

TEST(QmfBank, PrototypeFileIsThere)
{
    ASSERT_EQ(prototype().size(), 640u) << "standard tables not found above " << KESTROM_SOURCE_DIR;
}

TEST(QmfBank, StoredWindowHoldsTheStatedPhase127Values)
{
    const auto c = prototype();
    ASSERT_EQ(c.size(), 640u);
    for (int b = 0; b < 4; ++b)
        EXPECT_NEAR(kSbrQmfWindow[320 + b], kPhase127[b], 1e-7);
    EXPECT_EQ(kSbrQmfWindow[324], 0.0f);
    EXPECT_NEAR(kSbrQmfWindow[0], -0.0005525286, 1e-10);
    EXPECT_NEAR(kSbrQmfWindow[317], 0.85373856, 1e-7);
    for (int j = 0; j < 64; ++j)
        for (int b = 0; b < 5; ++b)
            EXPECT_NEAR(kSbrQmfWindow[5 * j + b], c[j + 1 + 128 * b], 1e-7);
}

TEST(QmfBank, FastAnalysisMatchesTheDirectFormula)
{
    const auto c = prototype();
    ASSERT_EQ(c.size(), 640u);
    QmfBank* bank = nullptr;
    ASSERT_EQ(createQmfBank(&bank, 0, 2048), nullptr);
    DirectQmf direct(c);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int frame = 0; frame < 2; ++frame)
    {
        std::vector<float> input(2 * 2048); // interleaved stereo; the bank reads channel 0
        for (float& x : input)
            x = dist(rng);
        Frame out(32);
        qmfAnalysisFrame(input.data(), 2, out.reRows.data(), out.imRows.data(), bank);
        double maxError = 0.0, maxValue = 0.0;
        for (int col = 0; col < 32; ++col)
        {
            float mono[64];
            for (int t = 0; t < 64; ++t)
                mono[t] = input[2 * (col * 64 + t)];
            const auto expected = direct.column(mono);
            for (int k = 0; k < 64; ++k)
            {
                maxValue = std::max(maxValue, std::abs(expected[k]));
                maxError = std::max(
                    maxError, std::abs(expected[k] - std::complex<double>(out.re[col][k], out.im[col][k])));
            }
        }
        EXPECT_LT(maxError, 1e-5 * maxValue) << "frame " << frame;
    }
    destroyQmfBank(&bank);
    EXPECT_EQ(bank, nullptr);
}

// A channel of interleaved input (a pair's, or any other count of channels) is analysed as exactly the
// same samples alone: the same columns bit for bit, frame after frame with the history carried over.
TEST(QmfBank, AChannelOfInterleavedInputGivesTheColumnsOfItsSamplesAlone)
{
    constexpr int kColumns = 32;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> alone(2 * 64 * kColumns); // two frames
    for (float& x : alone)
        x = dist(rng);
    alone[5] = -0.0f; // a negative zero and the extremes pass as they are
    alone[6] = 1.0f;
    alone[7] = -1.0f;
    auto analyse = [&](int stride, int channel)
    {
        std::vector<float> input(alone.size() * stride);
        for (float& x : input)
            x = dist(rng); // the other channels
        for (size_t i = 0; i < alone.size(); ++i)
            input[i * stride + channel] = alone[i];
        QmfBank* bank = nullptr;
        EXPECT_EQ(createQmfBank(&bank, 0, 64 * kColumns), nullptr);
        std::vector<float> columns;
        for (int frame = 0; frame < 2; ++frame)
        {
            Frame out(kColumns);
            qmfAnalysisFrame(input.data() + frame * 64 * kColumns * stride + channel, stride, out.reRows.data(),
                             out.imRows.data(), bank);
            for (int c = 0; c < kColumns; ++c)
            {
                columns.insert(columns.end(), out.re[c].begin(), out.re[c].end());
                columns.insert(columns.end(), out.im[c].begin(), out.im[c].end());
            }
        }
        destroyQmfBank(&bank);
        return columns;
    };
    const std::vector<float> expected = analyse(1, 0);
    const struct
    {
        int stride, channel;
    } cases[] = {{2, 0}, {2, 1}, {3, 2}, {6, 4}};
    for (const auto& c : cases)
    {
        const std::vector<float> got = analyse(c.stride, c.channel);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
            << "stride " << c.stride << ", channel " << c.channel;
    }
}

TEST(QmfBank, ImpulseAtTheEndOfAColumnArrivesInTheNextNine)
{
    QmfBank* bank = nullptr;
    ASSERT_EQ(createQmfBank(&bank, 0, 64 * 12), nullptr);
    std::vector<float> input(64 * 12, 0.0f);
    input[63] = 1.0f;
    Frame out(12);
    qmfAnalysisFrame(input.data(), 1, out.reRows.data(), out.imRows.data(), bank);
    std::vector<float> energy(12);
    std::vector<float*> rows;
    std::vector<std::vector<float>> e(12, std::vector<float>(64));
    for (auto& r : e)
        rows.push_back(r.data());
    EXPECT_EQ(qmfEnergies(rows.data(), out.reRows.data(), out.imRows.data(), 64, 12), 12);
    for (int col = 0; col < 12; ++col)
    {
        float sum = 0.0f;
        for (float v : e[col])
            sum += v;
        if (col == 0 || col > 9)
            EXPECT_EQ(sum, 0.0f) << col;
        else
            EXPECT_GT(sum, 0.0f) << col;
    }
    destroyQmfBank(&bank);
}

// The bank transforms several columns side by side: a column's values must not depend on the columns
// that share its transform, nor on how frames split the input (a last group of fewer columns, the
// history carried from frame to frame). Banks of 12, 5 and 1 columns a frame over the same input give
// the same values, bit for bit.
TEST(QmfBank, ColumnsDoNotDependOnHowFramesSplitTheInput)
{
    constexpr int kColumns = 60;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(64 * kColumns);
    for (float& x : input)
        x = dist(rng);
    // A loud click in one column: its neighbours in the same transform see nothing of it.
    input[64 * 17 + 30] = 30000.0f;
    std::vector<Frame> results;
    for (const int perFrame : {12, 5, 1})
    {
        QmfBank* bank = nullptr;
        ASSERT_EQ(createQmfBank(&bank, 0, 64 * perFrame), nullptr);
        Frame out(kColumns);
        for (int first = 0; first < kColumns; first += perFrame)
            qmfAnalysisFrame(input.data() + 64 * first, 1, out.reRows.data() + first,
                             out.imRows.data() + first, bank);
        destroyQmfBank(&bank);
        results.push_back(std::move(out));
    }
    for (size_t r = 1; r < results.size(); ++r)
        for (int col = 0; col < kColumns; ++col)
        {
            const size_t bytes = 64 * sizeof(float);
            EXPECT_EQ(std::memcmp(results[0].re[col].data(), results[r].re[col].data(), bytes), 0)
                << "split " << r << " column " << col;
            EXPECT_EQ(std::memcmp(results[0].im[col].data(), results[r].im[col].data(), bytes), 0)
                << "split " << r << " column " << col;
        }
}

TEST(QmfBank, RefusesOtherModes)
{
    QmfBank* bank = reinterpret_cast<QmfBank*>(1);
    EXPECT_NE(createQmfBank(&bank, 1, 2048), nullptr);
    EXPECT_EQ(bank, nullptr);
    destroyQmfBank(&bank);
}

} // namespace
