#include "PsyConfig.h"

#include "Mdct.h"
#include "SwbTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// Threshold in quiet in dB by integer Bark.
const float quietLevels[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0,  0,  0, 0,
                               0,  0,  0, 0, 0, 0, 0, 3, 5, 10, 20, 30};

int firstBandAtOrAbove(const PsyBandConfig* c, int line)
{
    for (int b = 0; b < c->bandCount; b++)
        if (c->bandOffsets[b] >= line)
            return b;
    return c->bandCount;
}

float pow10f(double exponent)
{
    return float(std::pow(10.0, exponent));
}

constexpr int kShortMainLobeLines = 2;

int lineOf(float bandwidth, int sampleRate, int lineCount)
{
    return int(2.0f * bandwidth / float(sampleRate) * float(lineCount));
}

void initMinSnr(const PsyBandConfig* c, int bitrate, int sampleRate, int limit, bool isShort, float* minSnr)
{
    const int total = c->bandOffsets[c->bandCount];
    const float barkTop = barkOfLine(total, c->bandOffsets[limit], float(sampleRate));
    float pePerWindow = 1.18f * (float(bitrate) / float(sampleRate) * float(total));
    if (isShort)
        pePerWindow *= 1.5f;
    for (int b = 0; b < limit; b++)
    {
        const int width = c->bandOffsets[b + 1] - c->bandOffsets[b];
        const float barkWidth = barkOfLine(total, c->bandOffsets[b + 1], float(sampleRate)) -
                                barkOfLine(total, c->bandOffsets[b], float(sampleRate));
        const float pePart = (pePerWindow * 0.024f / (barkTop * 0.04f)) * barkWidth / float(width);
        float snr = float(std::pow(2.0, double(pePart))) - 1.5f;
        snr = 1.0f / std::max(snr, 1.0f);
        minSnr[b] = std::max(std::min(snr, 0.8f), 0.003f);
    }
}

} // namespace

float barkOfLine(int lineCount, int line, float sampleRate)
{
    const double f = double(line) * (double(sampleRate) * 0.5) / double(lineCount);
    const double a = std::atan(f / 7500.0);
    return float(13.3 * std::atan(0.00076 * f) + 3.5 * a * a);
}

int psyInitPartitions(int bitrateCore, int bitrateTop, int sampleRate, float bandwidthCore,
                      float bandwidthTop, int streamCount, float bandwidth, int blockType,
                      int independentWindows, int lowCutMode, PsyBandConfig* config)
{
    const int lowCut = (lowCutMode == 1 && bitrateCore < 12001 && sampleRate < 16001) ? 12 : 0;
    const SwbTable* table = swbTableForRate(sampleRate);
    if (!table)
        return 1;
    const bool isShort = blockType == SHORT_WINDOW;
    const int count = isShort ? table->shortBandCount : table->longBandCount;
    const int* offsets = isShort ? table->shortOffsets : table->longOffsets;

    // Keep the TNS configurations: they are filled by their own set-up.
    const TnsConfig tnsTop = config->tnsTop;
    const TnsConfig tnsCore = config->tnsCore;
    std::memset(config, 0, sizeof *config);
    config->tnsTop = tnsTop;
    config->tnsCore = tnsCore;

    config->bandCount = count;
    std::memcpy(config->bandOffsets, offsets, sizeof(int) * size_t(count + 1));
    const int lineCount = offsets[count];

    for (int b = 0; b < count; b++)
    {
        const float centre = 0.5f * (barkOfLine(lineCount, offsets[b], float(sampleRate)) +
                                     barkOfLine(lineCount, offsets[b + 1], float(sampleRate)));
        config->barkCentre[b] = std::min(centre, 24.0f);
    }

    const float* bark = config->barkCentre;
    for (int b = 0; b < count; b++)
    {
        const int lower = b == 0 ? int(0.5f * bark[0]) : int(0.5f * (bark[b - 1] + bark[b]));
        const int upper = b == count - 1 ? int(bark[b]) : int(0.5f * (bark[b] + bark[b + 1]));
        const float level = std::min(quietLevels[lower], quietLevels[upper]);
        const int width = offsets[b + 1] - offsets[b];
        config->quietThreshold[b] =
            float(std::pow(10.0, (double(level) - 20.0) * 0.1) * width * 16887.8 * std::ldexp(1.0, -30));
    }

    const double sDown = isShort ? 20.0 : 30.0;
    const double sUp = isShort ? 15.0 : (bitrateCore > 22000 ? 20.0 : 15.0);
    for (int b = 1; b < count; b++)
    {
        const double d = double(bark[b] - bark[b - 1]);
        config->spreadUp[b] = pow10f(-15.0 * d * 0.1);
        config->spreadDown[b - 1] = pow10f(-30.0 * d * 0.1);
        config->peSpreadUp[b] = pow10f(-sUp * d * 0.1);
        config->peSpreadDown[b - 1] = pow10f(-sDown * d * 0.1);
    }

    config->snrFactor = pow10f(-2.9);
    config->preEchoMaxRise = 2.0f;
    config->preEchoMinKeep = 0.01f;

    // A short window's line spans eight of the long window's. Cut at the band's edge, a tone a line or
    // two under it loses the upper half of its window's main lobe (a line and a half each side), and
    // the short windows decode with the aliasing of the lines cut uncancelled: a tone switched on just
    // under the crossover overshot by 3.6 dB. Short windows keep the lobe's lines past the edge.
    // The frame's last cut, after the filters, keeps them too: cut there at the edge, a tone a quarter to
    // half a channel of the band replication under the crossover kept its lobe through the analysis
    // only to lose it at the end, and decoded beside the uncancelled alias mirrored over the edge line,
    // 4 dB under it, beating with it: +2.7 dB at a switch in the core alone.
    const int mainLobe = isShort ? kShortMainLobeLines : 0;
    config->lowpassLine = std::min(lineOf(bandwidth, sampleRate, lineCount) + mainLobe, lineCount);
    config->coreLowpassLine = lineOf(bandwidthCore, sampleRate, lineCount);
    config->topLowpassLine =
        std::min(lineOf(streamCount != 1 ? bandwidthTop : bandwidthCore, sampleRate, lineCount) + mainLobe,
                 lineCount);
    if (isShort)
    {
        config->maxThreshold = 0.014551915228366852f;
        config->zeroLowLines = lowCut >> 3;
        config->lfeLine = 0;
    }
    else
    {
        config->maxThreshold = 0.9313225746154785f;
        config->zeroLowLines = lowCut;
        config->lfeLine = 11;
    }
    config->bandwidthHz = bandwidth;
    config->sampleRate = float(sampleRate);

    config->activeBands = firstBandAtOrAbove(config, config->lowpassLine);
    config->coreBands = firstBandAtOrAbove(config, config->coreLowpassLine);
    config->topBands = firstBandAtOrAbove(config, config->topLowpassLine);
    config->lfeBands = firstBandAtOrAbove(config, config->lfeLine);

    initMinSnr(config, bitrateCore, sampleRate, config->coreBands, isShort, config->minSnrCore);
    initMinSnr(config, bitrateTop, sampleRate, config->topBands, isShort, config->minSnrTop);

    config->independentWindows = independentWindows;
    return 0;
}

void psyUpdateCoreBands(PsyBandConfig* config)
{
    config->coreBands = firstBandAtOrAbove(config, config->coreLowpassLine);
}

namespace
{

void bandEdges(int sampleRate, const int* offsets, int count, float frequency, float* below, float* at,
               float* next)
{
    const float last = float(offsets[count]);
    auto edge = [&](int i) { return float(sampleRate) * (float(offsets[i]) / last) * 0.5f; };
    *below = 0.0f;
    int i = 0;
    while (i <= count && edge(i) < frequency)
    {
        *below = edge(i);
        i++;
    }
    if (i > count)
    {
        *at = *next = edge(count);
        return;
    }
    *at = edge(i);
    *next = i < count ? edge(i + 1) : *at;
}

} // namespace

int psyInitBandTables(int sampleRate, float frequency, float* longBelow, float* longAt, float* longNext,
                      float* shortBelow, float* shortAt, float* shortNext)
{
    const SwbTable* table = swbTableForRate(sampleRate);
    if (!table)
        return 1;
    bandEdges(sampleRate, table->longOffsets, table->longBandCount, frequency, longBelow, longAt, longNext);
    bandEdges(sampleRate, table->shortOffsets, table->shortBandCount, frequency, shortBelow, shortAt,
              shortNext);
    return 0;
}
