/*
 * Produces uniform random numbers by adding two earlier values of the same sequence and keeping
 * the fraction, over a ring of the last 607 values. Two running counts, values generated and
 * values handed out, decide whether a fill reads the ring or first makes a new value. Reseeding
 * rewrites the ring but keeps the reading position.
 */
#include "RandomGenerator.h"

#include <cstdint>
#include <new>

namespace
{

constexpr int kLongLag = 607;
constexpr int kShortLag = 273;

} // namespace

struct RandomState
{
    int32_t seed;
    double ring[kLongLag]; // x[j] of the sequence (j from 1) is at ring[(j - 1) % 607]
    int64_t generated;     // index of the newest value in the ring
    int64_t handedOut;     // values of the sequence handed out so far
};

RandomState* randomCreate()
{
    auto* state = new (std::nothrow) RandomState{};
    if (state == nullptr)
        return nullptr;
    state->seed = 1802;
    // Seed 0 keeps the 1802 just stored, so this only builds the table.
    randomSeed(state, 0);
    state->handedOut = 0;
    return state;
}

void randomDelete(RandomState** state)
{
    if (state == nullptr)
        return;
    delete *state;
    *state = nullptr;
}

void randomSeed(RandomState* state, int seed)
{
    if (state == nullptr)
        return;
    if (seed != 0)
        state->seed = seed;
    int32_t i = (state->seed / 177) % 177 + 2;
    int32_t j = state->seed % 177 + 2;
    int32_t k = 56;
    int32_t l = 78;
    for (double& value : state->ring)
    {
        double sum = 0.0;
        double bitValue = 0.5;
        for (int bit = 0; bit < 24; ++bit)
        {
            const int32_t m = (((i * j) % 179) * k) % 179;
            i = j;
            j = k;
            k = m;
            l = (53 * l + 1) % 169;
            if ((l * m) % 64 >= 32)
                sum += bitValue;
            bitValue *= 0.5;
        }
        value = sum;
    }
    // Values handed out before count against the new table, as one continuing sequence.
    if (state->handedOut > kLongLag)
        state->handedOut = kLongLag;
    // After 100 values handed out, the next one is the new table's 101st; after 607 or more it is
    // a freshly made x[608].
    state->generated = kLongLag;
}

void randomFill(RandomState* state, int n, double* values)
{
    if (state == nullptr)
        return;
    for (int v = 0; v < n; ++v)
    {
        if (state->handedOut >= state->generated)
        {
            // x[n] = frac(x[n - 607] + x[n - 273]); x[n - 607] occupies the slot x[n] takes.
            const int64_t next = state->generated + 1;
            // For x[608] the slot is ring[0], still holding x[1], and the other term is ring[334],
            // holding x[335].
            double& slot = state->ring[(next - 1) % kLongLag];
            const double sum = slot + state->ring[(next - kShortLag - 1) % kLongLag];
            slot = sum >= 1.0 ? sum - 1.0 : sum;
            state->generated = next;
        }
        ++state->handedOut;
        values[v] = state->ring[(state->handedOut - 1) % kLongLag];
    }
}

void vecRandomFill(RandomState* state, float* out, int n)
{
    double chunk[10];
    for (int done = 0; done < n;)
    {
        const int count = n - done < 10 ? n - done : 10;
        randomFill(state, count, chunk);
        // Values are multiples of 2^-24 below 1, so the conversion to float is exact and cannot
        // round up to 1.
        for (int k = 0; k < count; ++k)
            out[done + k] = static_cast<float>(chunk[k]);
        done += count;
    }
}

void vecRandomFillDouble(RandomState* state, double* out, int n)
{
    randomFill(state, n, out);
}

// A multiple of 31328 becomes 0, which refills the table from the stored seed.
void vecRandomSeed(RandomState* state, int seed)
{
    randomSeed(state, seed % 31328);
}
