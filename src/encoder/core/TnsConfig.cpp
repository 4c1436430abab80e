/*
 * Fills a TnsConfig for one combination of bit rate, sample rate, channel count and block type.
 * Two constant tables drive it: one is searched by bit rate per channel for thresholds and
 * frequencies, the other by sample rate for the highest band allowed. The frequencies in Hz are
 * then turned into band indexes of the caller's band layout, and each index into its first
 * spectral line. The stop limits are settled before the values that are derived from them.
 */
#include "Mdct.h"
#include "Tns.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

struct TnsParamRow
{
    int minRate;
    int maxRate;
    int channels; // 1, 2, or 0 for both
    int blockType;
    float threshOn;
    int lpcStartFreq;
    int lpcStopFreq;
    int bandCount;
    int flag;
    int thresholdModify;
    float timeResolution;
};

// The rate ranges join without gaps from 4000 to 320000, and one row fits each combination of
// rate, channel class and listed block type. A new row has to keep this, because the search stops
// at the first match.
const TnsParamRow tnsParamRows[] = {
    {4000, 11000, 1, LONG_WINDOW, 1.2f, 1800, 16000, 12, 0, 1, 0.6f},
    {4000, 11000, 1, SHORT_WINDOW, 1.2f, 2500, 16000, 7, 0, 1, 0.6f},
    {4000, 11000, 2, LONG_WINDOW, 1.2f, 1800, 16000, 15, 0, 1, 0.6f},
    {4000, 11000, 2, SHORT_WINDOW, 1.2f, 2500, 16000, 7, 0, 1, 0.6f},
    {11001, 20000, 1, LONG_WINDOW, 1.2f, 2000, 16000, 12, 1, 1, 0.6f},
    {11001, 20000, 1, SHORT_WINDOW, 1.2f, 3750, 16000, 7, 1, 1, 0.6f},
    {11001, 20000, 2, LONG_WINDOW, 1.41f, 2500, 16000, 20, 1, 1, 0.6f},
    {11001, 20000, 2, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 1, 1, 0.6f},
    {20001, 28000, 0, LONG_WINDOW, 1.41f, 2500, 16000, 20, 0, 1, 0.5f},
    {20001, 28000, 0, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 0, 1, 0.5f},
    {28001, 36000, 1, LONG_WINDOW, 1.41f, 2500, 16000, 15, 0, 1, 0.8f},
    {28001, 36000, 1, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 0, 1, 0.3f},
    {28001, 36000, 2, LONG_WINDOW, 1.41f, 2500, 16000, 20, 0, 3, 0.5f},
    {28001, 36000, 2, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 0, 3, 0.3f},
    {36001, 52000, 1, LONG_WINDOW, 1.41f, 2500, 16000, 15, 0, 3, 0.5f},
    {36001, 52000, 0, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 0, 3, 0.1f},
    {36001, 52000, 2, LONG_WINDOW, 1.41f, 2500, 16000, 20, 0, 3, 0.5f},
    {52001, 320000, 0, LONG_WINDOW, 1.41f, 2500, 16000, 20, 0, 3, 0.3f},
    {52001, 320000, 0, SHORT_WINDOW, 1.41f, 3750, 16000, 7, 0, 3, 0.1f},
};

struct TnsBandLimit
{
    int sampleRate;
    int longBands;
    int shortBands;
};

const TnsBandLimit tnsBandLimits[] = {{96000, 31, 9},  {88200, 31, 9},  {64000, 34, 10}, {48000, 40, 14},
                                      {44100, 42, 14}, {32000, 51, 14}, {24000, 46, 14}, {22050, 46, 14},
                                      {16000, 42, 14}, {12000, 42, 14}, {11025, 42, 14}, {8000, 39, 14}};

const TnsParamRow* findParamRow(int bitRatePerChannel, int blockType, int nChannels)
{
    // Anything above two channels uses the stereo rows, matching the divisor of at most 2 in
    // initTnsConfig: 128000 bit/s in stereo is looked up as 64000.
    const int channels = nChannels >= 2 ? 2 : 1;
    for (const TnsParamRow& r : tnsParamRows)
        if (bitRatePerChannel >= r.minRate && bitRatePerChannel <= r.maxRate && r.blockType == blockType &&
            (r.channels == 0 || r.channels == channels))
            return &r;
    return nullptr;
}

// -1 when the rate has no entry.
int findMaxBands(int sampleRate, int blockType)
{
    // Only an exact sample rate matches; nothing is rounded to a neighbouring entry.
    for (const TnsBandLimit& l : tnsBandLimits)
        if (l.sampleRate == sampleRate)
            return blockType == SHORT_WINDOW ? l.shortBands : l.longBands;
    return -1;
}

// Nearest band boundary to a frequency; a line at or beyond the top gives the band count.
int frequencyToBand(float frequency, int sampleRate, const TnsBandTable& t)
{
    const int lastOffset = t.bandOffsets[t.bandCount];
    const int line = int(float(lastOffset) * (frequency / float(sampleRate)) * 2.0f + 0.5f);
    if (line >= lastOffset)
        return t.bandCount;
    // Finds the band holding the line. The bound on b keeps b + 1 a valid offset index below.
    int b = 0;
    while (b + 1 < t.bandCount && t.bandOffsets[b + 1] <= line)
        b++;
    // The upper boundary wins only when strictly nearer, so a line halfway between two boundaries
    // takes the lower one.
    if (t.bandOffsets[b + 1] - line < line - t.bandOffsets[b])
        return b + 1;
    return b;
}

} // namespace

int initTnsConfig(int bitRate, int sampleRate, int nChannels, int blockType, TnsConfig* config,
                  const TnsBandTable* bandTable, int bandLimit, int enable)
{
    // Clearing first means that the early return below leaves the band and line fields at zero.
    std::memset(config, 0, sizeof *config);
    const bool isShort = blockType == SHORT_WINDOW;
    config->tnsActive = 1;
    config->maxOrder = isShort ? 5 : 12;
    config->unusedGain = 2.5f;
    config->unusedFlag = 1;
    config->tnsStartFreq = isShort ? 2750 : 1275;
    config->coefRes = isShort ? 3 : 4;
    config->adaptiveStart = 1;
    config->orderPenalty = isShort ? 0.0f : 0.008f;

    // The channel check comes before the division, so a count of zero ends in the failure return
    // instead of dividing by zero.
    const TnsParamRow* row =
        nChannels >= 1 ? findParamRow(bitRate / std::min(nChannels, 2), blockType, nChannels) : nullptr;
    if (!row)
    {
        config->tnsActive = 0;
        return 1;
    }
    config->threshOn = row->threshOn;
    config->lpcStartFreq = row->lpcStartFreq;
    config->lpcStopFreq = row->lpcStopFreq;
    config->tabulatedBandCount = row->bandCount;
    config->tabulatedFlag = row->flag;
    config->thresholdModify = row->thresholdModify;
    config->timeResolution = row->timeResolution;

    // Gaussian window over the autocorrelation lags. A larger timeResolution or sample rate makes
    // it fall faster, and short blocks divide by 128 lines instead of 1024. At 48000 Hz with 0.3
    // ms, a long block has a of about 0.044, so the window runs from nearly 1 at lag 0 to about
    // 0.66 at lag 20.
    const double a =
        double(sampleRate) * M_PI * 0.001 * double(config->timeResolution) / (1024.0 / (isShort ? 8.0 : 1.0));
    for (int i = 0; i < TNS_ACF_WINDOW_SIZE; i++)
    {
        const double v = a * (i + 0.5);
        config->acfWindow[i] = float(std::exp(-0.5 * v * v));
    }

    // A rate without a band limit gets no TNS rather than negative band indexes.
    config->maxBands = findMaxBands(sampleRate, blockType);
    if (config->maxBands < 0)
    {
        config->maxBands = 0;
        enable = 0;
    }
    config->tnsActive = enable ? 1 : 0;

    const TnsBandTable& t = *bandTable;
    const int* off = t.bandOffsets;
    // The tightest of layout, sample rate limit and caller's limit wins. With maxBands 0 the stop
    // band is 0 as well, while the function still returns 0.
    config->tnsStopBand = std::min(t.bandCount, config->maxBands);
    if (bandLimit > 0)
        config->tnsStopBand = std::min(config->tnsStopBand, bandLimit);
    config->tnsStopLine = off[config->tnsStopBand];

    config->tnsStartBand = frequencyToBand(float(config->tnsStartFreq), sampleRate, t);
    config->tnsStartLine = off[config->tnsStartBand];
    config->lpcStartBand = frequencyToBand(float(config->lpcStartFreq), sampleRate, t);
    config->lpcStartLine = off[config->lpcStartBand];
    config->lpcStopBand = std::min(frequencyToBand(float(config->lpcStopFreq), sampleRate, t), t.activeBands);
    if (bandLimit > 0)
        config->lpcStopBand = std::min(config->lpcStopBand, config->tnsStopBand);
    // A negative activeBands would otherwise index before the offset table.
    config->lpcStopBand = std::max(config->lpcStopBand, 0);
    config->lpcStopLine = off[config->lpcStopBand];
    config->band380Hz = frequencyToBand(380.0f, sampleRate, t);
    config->band2600Hz = frequencyToBand(2600.0f, sampleRate, t);
    const float stopFrequency =
        float(config->tnsStopLine) * 0.5f * float(sampleRate) / float(off[t.bandCount]);
    config->bandAtStop = frequencyToBand(stopFrequency, sampleRate, t);
    config->tabulatedBandCount = std::min(config->tabulatedBandCount, config->maxBands);
    return 0;
}
