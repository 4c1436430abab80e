#include "EnvelopeEstimation.h"

#include "EnvelopeExtractor.h"

#include <algorithm>
#include <cmath>

const int kSbrBalanceSteps[2][10] = {
    {0, 2, 4, 6, 8, 12, 16, 20, 24, 0},
    {0, 2, 4, 8, 12, 0, 0, 0, 0, 0},
};

namespace
{

// Largest over the band's channels of the summed energy of rows start..stop-1.
double strongestChannel(float* const* rows, int lo, int hi, int start, int stop)
{
    double best = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        double sum = 0.0;
        for (int t = start; t < stop; ++t)
            sum += rows[t][k];
        best = std::max(best, sum);
    }
    return best;
}

double bandSum(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0;
    for (int t = start; t < stop; ++t)
        for (int k = lo; k < hi; ++k)
            sum += rows[t][k];
    return sum;
}

} // namespace

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError)
{
    const SbrEnvData* env = &channel->envData;
    const int ampRes = env->ampRes == 0 ? 0 : 1;
    const int a = 2 - ampRes;
    const int slotLength = channel->envExtractor->slotLength;
    const int* compensation = channel->envExtractor->bandCompensation;
    const bool coupled = mode == SBR_ESTIMATE_COUPLED;
    const int usedSteps = ampRes == 0 ? 9 : 5;
    const int* steps = kSbrBalanceSteps[ampRes];
    if (coupled)
        *maxBalanceError = 0.0f;
    int n = 0;
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        const int r = grid->freqRes[e] != 0 ? 1 : 0;
        const int nb = r ? common->numHighResBands : common->numLowResBands;
        const int* table = r ? common->highResTable : common->lowResTable;
        const int start = grid->borders[e] * slotLength;
        int stop = grid->borders[e + 1] * slotLength;
        if (e + 1 == grid->shortenedEnvelope)
            stop -= slotLength;
        const int len = std::max(0, stop - start);
        const int first = n;
        for (int j = 0; j < nb; ++j, ++n)
        {
            int li = table[j];
            const int ui = table[j + 1];
            bool sinusoid = false;
            if (env->addHarmonicFlag && common->coreCodecType == 0)
            {
                if (r)
                    sinusoid = env->addHarmonic[j] != 0;
                else
                    for (int k = 0; k < common->numHighResBands && !sinusoid; ++k)
                        sinusoid = common->highResTable[k] >= li && common->highResTable[k] < ui &&
                                   env->addHarmonic[k] != 0;
            }
            double e0, e1 = 0.0, count;
            if (sinusoid)
            {
                const int width = ui - li;
                const double factor = width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
                e0 = strongestChannel(rows0, li, ui, start, stop) * factor;
                if (coupled)
                    e1 = strongestChannel(rows1, li, ui, start, stop) * factor;
                count = len;
            }
            else
            {
                if (j == 0 && ((r == 0 && ui - li > 2) || (r == 1 && ui - li > 1)))
                    ++li;
                e0 = bandSum(rows0, li, ui, start, stop);
                if (coupled)
                    e1 = bandSum(rows1, li, ui, start, stop);
                count = static_cast<double>(ui - li) * len;
            }
            const double level = coupled ? (e0 + e1) * 0.5 : e0;
            double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
            v = std::max(v, 0.0);
            valuesA[n] = static_cast<int>(a * v + 0.5);
            if (coupled)
            {
                const double b = a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
                const int s = b > 0 ? 1 : -1;
                const double m = std::fabs(b);
                int best = 0;
                double bestDistance = 1e8;
                for (int i = 0; i < usedSteps; ++i)
                {
                    const double d = std::fabs(m - steps[i]);
                    if (d < bestDistance)
                    {
                        bestDistance = d;
                        best = i;
                    }
                }
                valuesB[n] = steps[usedSteps - 1] + s * steps[best];
                *maxBalanceError = std::max(*maxBalanceError, static_cast<float>(bestDistance));
            }
        }
        // A low-resolution envelope (a transient's) compensates too: a band holding a compensated
        // high-resolution band, and no sinusoid, takes the largest of their compensations. Left in,
        // the tone's leakage into the neighbour is rebuilt from the low band's transient click.
        if (common->harmonicsOption && r == 0 && env->addHarmonicFlag)
        {
            for (int j = 0; j < nb; ++j)
            {
                int most = 0;
                bool sine = false;
                for (int k = 0; k < common->numHighResBands; ++k)
                    if (common->highResTable[k] >= table[j] && common->highResTable[k] < table[j + 1])
                    {
                        most = std::max(most, std::abs(compensation[k]));
                        sine = sine || env->addHarmonic[k] != 0;
                    }
                if (!sine && most != 0)
                    valuesA[first + j] = std::max(valuesA[first + j] - most * a, 0);
            }
        }
        if (common->harmonicsOption && r == 1)
        {
            for (int j = 0; j < nb; ++j)
            {
                if (compensation[j] != 0)
                    valuesA[first + j] -= static_cast<int>(std::abs(compensation[j]) * a);
                valuesA[first + j] = std::max(valuesA[first + j], 0);
            }
        }
    }
}
