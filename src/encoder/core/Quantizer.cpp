#include "Quantizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace
{

const float roundingOffset = QUANT_ROUNDING_OFFSET;

// Read-only after their one-time construction (thread-safe static initialisation).
struct QuantTables
{
    // One entry past the codebook's range: the overflow magnitude a trial quantisation may reach.
    float powFourThirds[QUANT_MAX_VALUE + 2];
    float quantGainCoarse[17]; // 2^(-3j), j = -8 .. 8
    float quantGainFine[16];   // 2^(-3k/16)
    float reconGainCoarse[17]; // 16^j
    float reconGainFine[16];   // 2^(k/4)
    float lineGainFine[4];     // 2^(r/4)
    float expPow[256];         // 2^(0.75 (e - 127))
    float mantissaPow[512];    // (1 + m/512)^0.75

    QuantTables()
    {
        const double fourThirds = double(4.0f / 3.0f);
        // pow over the whole table was most of the encoder's start-up. Past the first entries each power
        // follows from the last: the cube root by a Newton step from the previous one's, the exponent's
        // excess over 4/3 (the float's rounding) as i^excess from a running logarithm. The product lies
        // within 1e-14 of the true power, as pow's result does within an ulp; wherever every value 1e-13
        // around it rounds to one float that float is pow's, and only next to a rounding edge does pow
        // itself decide.
        const int direct = 128;
        for (int i = 0; i < direct; i++)
            powFourThirds[i] = float(std::pow(double(i), fourThirds));
        const double excess = fourThirds - 4.0 / 3.0;
        double root = std::cbrt(double(direct - 1));
        double logValue = std::log(double(direct - 1));
        for (int i = direct; i <= QUANT_MAX_VALUE + 1; i++)
        {
            const double x = double(i);
            const double step = 1.0 / (2.0 * x - 1.0);
            logValue += 2.0 * step * (1.0 + step * step / 3.0); // ln(i / (i - 1)), off by under step^5
            const double u = 1.0 / (3.0 * (x - 1.0));
            root *= 1.0 + u * (1.0 - u); // the step from the previous root, off by about 5u^3/3
            root -= (root * root * root - x) / (3.0 * root * root);
            const double t = excess * logValue;
            const double y = x * root * (1.0 + t + 0.5 * t * t);
            const float low = float(y * (1.0 - 1e-13));
            powFourThirds[i] = low == float(y * (1.0 + 1e-13)) ? low : float(std::pow(x, fourThirds));
        }
        for (int j = -8; j <= 8; j++)
        {
            quantGainCoarse[j + 8] = float(std::ldexp(1.0, -3 * j));
            reconGainCoarse[j + 8] = float(std::ldexp(1.0, 4 * j));
        }
        for (int k = 0; k < 16; k++)
        {
            quantGainFine[k] = float(std::pow(2.0, -3.0 * k / 16.0));
            reconGainFine[k] = float(std::pow(2.0, k / 4.0));
        }
        for (int r = 0; r < 4; r++)
            lineGainFine[r] = float(std::pow(2.0, r / 4.0));
        for (int e = 0; e < 256; e++)
            expPow[e] = float(std::pow(2.0, 0.75 * (e - 127)));
        for (int m = 0; m < 512; m++)
            mantissaPow[m] = float(std::pow(1.0 + m / 512.0, 0.75));
    }
};

const QuantTables& tables()
{
    static const QuantTables t;
    return t;
}

int clampExponent(int s)
{
    return std::min(std::max(s, int(QUANT_MIN_EXPONENT)), int(QUANT_MAX_EXPONENT));
}

// 2^(-3s/16)
float quantGain(const QuantTables& t, int s)
{
    s = clampExponent(s);
    return t.quantGainCoarse[(s >> 4) + 8] * t.quantGainFine[s & 15];
}

// 2^(s/4)
float reconGain(const QuantTables& t, int s)
{
    s = clampExponent(s);
    return t.reconGainCoarse[(s >> 4) + 8] * t.reconGainFine[s & 15];
}

float powFourThirdsOf(const QuantTables& t, int q)
{
    q = q < 0 ? -q : q;
    if (q <= QUANT_MAX_VALUE + 1)
        return t.powFourThirds[q];
    return float(std::pow(double(q), double(4.0f / 3.0f)));
}

// Calls f(first line, end line, band) for bands 0 .. maxSfbPerGroup - 1 of every group.
template <typename F>
void forEachCodedBand(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset, F f)
{
    if (sfbPerGroup <= 0)
        return;
    sfbCnt = std::min(sfbCnt, int(PSY_OUT_MAX_SFB));
    for (int g = 0; g < sfbCnt; g += sfbPerGroup)
        for (int b = 0; b < maxSfbPerGroup && g + b < sfbCnt; b++)
            f(sfbOffset[g + b], sfbOffset[g + b + 1], g + b);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTROM_GATHERED_LINES 1
// The trial quantisation's lines eight at a time where the processor reads eight table values in one
// gather: each lane's value, quantised line and squared error are the scalar loop's, the same operations
// in the same order (the clamp before the truncation picks what the scalar comparison picks). Returns
// how many lines it did (a multiple of eight).
__attribute__((target("avx2"))) int quantizeLinesGathered(const float* x, const float* x075, int* q,
                                                          float* squares, int count, double gain, float recon,
                                                          const float* table)
{
    const __m256d g = _mm256_set1_pd(gain);
    const __m256d offset = _mm256_set1_pd(double(roundingOffset));
    const __m256d limit = _mm256_set1_pd(double(QUANT_MAX_VALUE + 1));
    const __m256 r = _mm256_set1_ps(recon);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const __m256 a = _mm256_loadu_ps(x075 + i);
        __m256d low = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), g), offset);
        __m256d high = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), g), offset);
        low = _mm256_blendv_pd(limit, low, _mm256_cmp_pd(low, limit, _CMP_LT_OQ));
        high = _mm256_blendv_pd(limit, high, _mm256_cmp_pd(high, limit, _CMP_LT_OQ));
        const __m256i qi = _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), qi);
        const __m256 d = _mm256_sub_ps(_mm256_mul_ps(r, _mm256_i32gather_ps(table, qi, 4)),
                                       _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude));
        _mm256_storeu_ps(squares + i, _mm256_mul_ps(d, d));
    }
    return i;
}

bool gatheredLines()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

} // namespace

void initPowFourThirdsTable()
{
    (void)tables();
}

float powFourThirds(int i)
{
    return tables().powFourThirds[std::min(std::max(i, 0), int(QUANT_MAX_VALUE))];
}

void powThreeQuarters(float* out, const float* in, int n)
{
    for (int i = 0; i < n; i++)
    {
        const float a = std::fabs(in[i]);
        out[i] = std::sqrt(a) * std::sqrt(std::sqrt(a));
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float quantizeBandAndDistortion(const float* x, const float* x075, int* q, int n, int s)
{
    const QuantTables& t = tables();
    const double gain = quantGain(t, s);
    const float recon = reconGain(t, s);
    // Each line's value and squared error side by side, then the errors summed in order (the same sum
    // to the bit): the sum's chain no longer waits on the lines' conversions and table reads.
    constexpr int kChunk = 64;
    float squares[kChunk];
    float distortion = 0.0f;
    for (int start = 0; start < n; start += kChunk)
    {
        const int count = std::min(n - start, kChunk);
        const float* xs = x + start;
        const float* x075s = x075 + start;
        int* qs = q + start;
        int i = 0;
#if defined(KESTROM_GATHERED_LINES)
        if (gatheredLines())
            i = quantizeLinesGathered(xs, x075s, qs, squares, count, gain, recon, t.powFourThirds);
#endif
        for (; i < count; i++)
        {
            const double v = double(x075s[i]) * gain + double(roundingOffset);
            const int qi = v < double(QUANT_MAX_VALUE + 1) ? int(v) : QUANT_MAX_VALUE + 1;
            qs[i] = qi;
            const float d = recon * t.powFourThirds[qi] - std::fabs(xs[i]);
            squares[i] = d * d;
        }
        for (int k = 0; k < count; k++)
            distortion += squares[k];
    }
    return distortion;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int dequantizedEnergyAndDistortion(const float* x, const int* q, int n, int s, float* energy,
                                   float* distortion)
{
    const QuantTables& t = tables();
    const float recon = reconGain(t, s);
    // As the trial quantisation: the lines' squares side by side, then both sums taken in order.
    constexpr int kChunk = 64;
    float squares[kChunk];
    float errors[kChunk];
    float e = 0.0f;
    float d = 0.0f;
    for (int start = 0; start < n; start += kChunk)
    {
        const int count = std::min(n - start, kChunk);
        const float* xs = x + start;
        const int* qs = q + start;
        // Within the table the lines are read without a bound check, so that they vectorise.
        auto measure = [&](auto powOf)
        {
            for (int i = 0; i < count; i++)
            {
                const float v = recon * powOf(qs[i] < 0 ? -qs[i] : qs[i]);
                squares[i] = v * v;
                const float diff = v - std::fabs(xs[i]);
                errors[i] = diff * diff;
            }
        };
        int largest = 0;
        for (int i = 0; i < count; i++)
            largest = std::max(largest, qs[i] < 0 ? -qs[i] : qs[i]);
        if (largest <= QUANT_MAX_VALUE + 1)
            measure([&](int m) { return t.powFourThirds[m]; });
        else
            measure([&](int m) { return powFourThirdsOf(t, m); });
        for (int i = 0; i < count; i++)
        {
            e += squares[i];
            d += errors[i];
        }
    }
    *energy = e;
    *distortion = d;
    return n;
}

void quantizeChannelSpectrum(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                             const float* spectrum, int globalGain, const int* scf, int* quant)
{
    const QuantTables& t = tables();
    forEachCodedBand(sfbCnt, maxSfbPerGroup, sfbPerGroup, sfbOffset,
                     [&](int first, int end, int band)
                     {
                         const int g = clampExponent(globalGain - scf[band]);
                         // 2^(-g/4) exactly as a power of two times 2^(r/4).
                         const int minus = -g;
                         const int whole = minus >= 0 ? minus / 4 : -((-minus + 3) / 4);
                         const float gain = std::ldexp(t.lineGainFine[minus - 4 * whole], whole);
                         for (int i = first; i < end; i++)
                         {
                             const float y = spectrum[i] * gain;
                             uint32_t bits;
                             std::memcpy(&bits, &y, sizeof bits);
                             const float v =
                                 t.expPow[(bits >> 23) & 0xFF] * t.mantissaPow[(bits >> 14) & 0x1FF] +
                                 roundingOffset;
                             int q = v >= float(QUANT_MAX_VALUE + 1) ? QUANT_MAX_VALUE + 1 : int(v);
                             if (spectrum[i] == 0.0f)
                                 q = 0;
                             quant[i] = spectrum[i] < 0.0f ? -q : q;
                         }
                     });
}

namespace
{

// One band of n lines at exponent s (see limitCoarseBandEnergy); returns the band's largest magnitude after.
int limitBandEnergy(const QuantTables& t, const float* x, int* q, int n, int s, int largest)
{
    // Energies in units of the band's squared step: the input's (its squares summed eight side by side)
    // and the dequantised lines', from how many lines hold 1 and 2.
    const double step = double(reconGain(t, s));
    const double perStep = 1.0 / (step * step);
    float partial[8] = {};
    int ones = 0;
    int twos = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++)
        {
            partial[k] += x[i + k] * x[i + k];
            ones += q[i + k] == 1 || q[i + k] == -1;
            twos += q[i + k] == 2 || q[i + k] == -2;
        }
    for (; i < n; i++)
    {
        partial[i & 7] += x[i] * x[i];
        ones += q[i] == 1 || q[i] == -1;
        twos += q[i] == 2 || q[i] == -2;
    }
    double sum = 0.0;
    for (float p : partial)
        sum += double(p);
    const double input = sum * perStep;
    const double two = t.powFourThirds[2];
    double coded = double(ones) + double(twos) * two * two;
    if (!(coded > input))
        return largest;
    // Lines the offset rounded up, the one whose value adds the most energy over its input first.
    struct Lifted
    {
        float surplus;
        int line;
    };
    Lifted lifted[1024];
    int count = 0;
    for (int j = 0; j < n && count < 1024; j++)
    {
        const int m = std::abs(q[j]);
        const double a2 = double(x[j]) * double(x[j]) * perStep;
        const double v = t.powFourThirds[m];
        if (m != 0 && a2 < v * v)
            lifted[count++] = Lifted{float(v * v - a2), j};
    }
    std::sort(lifted, lifted + count,
              [](const Lifted& a, const Lifted& b)
              { return a.surplus > b.surplus || (a.surplus == b.surplus && a.line < b.line); });
    // Each is set one step down while the band is over its input and the step brings its energy closer
    // to the input's as a ratio: a band is never emptied, nor left further under its input than it stood
    // over it.
    bool changed = false;
    for (int k = 0; k < count && coded > input; k++)
    {
        const int j = lifted[k].line;
        const int m = std::abs(q[j]);
        const double hi = t.powFourThirds[m];
        const double lo = t.powFourThirds[m - 1];
        const double lowered = coded - (hi * hi - lo * lo);
        if (!(lowered > 0.0) || (lowered < input && input * input >= coded * lowered))
            break;
        coded = lowered;
        q[j] = q[j] < 0 ? -(m - 1) : m - 1;
        changed = true;
    }
    if (!changed)
        return largest;
    largest = 0;
    for (int j = 0; j < n; j++)
        largest = std::max(largest, std::abs(q[j]));
    return largest;
}

} // namespace

void limitCoarseBandEnergy(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                           const float* spectrum, int globalGain, const int* scf, int* quant,
                           int* maxValueInSfb)
{
    const QuantTables& t = tables();
    forEachCodedBand(sfbCnt, maxSfbPerGroup, sfbPerGroup, sfbOffset,
                     [&](int first, int end, int band)
                     {
                         if (maxValueInSfb[band] >= 1 && maxValueInSfb[band] <= 2)
                             maxValueInSfb[band] =
                                 limitBandEnergy(t, spectrum + first, quant + first, end - first,
                                                 clampExponent(globalGain - scf[band]), maxValueInSfb[band]);
                     });
}

void dequantizeSpectrum(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                        const int* quant, int globalGain, const int* scf, float* out)
{
    const QuantTables& t = tables();
    forEachCodedBand(sfbCnt, maxSfbPerGroup, sfbPerGroup, sfbOffset,
                     [&](int first, int end, int band)
                     {
                         const float gain = reconGain(t, globalGain - scf[band]);
                         for (int i = first; i < end; i++)
                         {
                             const float v = gain * powFourThirdsOf(t, quant[i]);
                             out[i] = quant[i] < 0 ? -v : v;
                         }
                     });
}

void computeBandFormFactors(float formFactor[][PSY_OUT_MAX_SFB], float nLinesEstimate[][PSY_OUT_MAX_SFB],
                            const PsyOutChannel* const channels[], int channelCount)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        const PsyOutChannel* c = channels[ch];
        float* ff = formFactor[ch];
        float* nl = nLinesEstimate[ch];
        std::fill(nl, nl + std::min(std::max(c->sfbActive, 0), int(PSY_OUT_MAX_SFB)), 0.0f);
        forEachCodedBand(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset,
                         [&](int first, int end, int band)
                         {
                             ff[band] = FLT_MIN;
                             nl[band] = 0.0f;
                             if (!(c->sfbEnergy[band] > c->sfbThreshold[band]))
                                 return;
                             float sum = FLT_MIN;
                             for (int i = first; i < end; i++)
                                 sum += std::sqrt(std::fabs(c->spectrum[i]));
                             ff[band] = FLT_MIN + sum;
                             const float width = float(end - first);
                             nl[band] = ff[band] / std::sqrt(std::sqrt(c->sfbEnergy[band] / width));
                         });
    }
}

int computeMaxValueInSfb(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                         const int* quant, int* maxValueInSfb)
{
    std::fill(maxValueInSfb, maxValueInSfb + std::min(std::max(sfbCnt, 0), int(PSY_OUT_MAX_SFB)), 0);
    int largest = 0;
    forEachCodedBand(sfbCnt, maxSfbPerGroup, sfbPerGroup, sfbOffset,
                     [&](int first, int end, int band)
                     {
                         int m = 0;
                         for (int i = first; i < end; i++)
                             m = std::max(m, std::abs(quant[i]));
                         maxValueInSfb[band] = m;
                         largest = std::max(largest, m);
                     });
    return largest;
}
