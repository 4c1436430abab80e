#pragma once
// Lagged-Fibonacci uniform random generator (lags 607 and 273) behind the vector library's
// random fills. Each encoder instance keeps its own state, so instances never share a sequence.

#include "ErrorRecord.h"

struct RandomState;

// A generator seeded with 1802; null when the allocation fails.
RandomState* randomCreate();
void randomDelete(RandomState** state);

// A non-zero seed replaces the stored one; 0 keeps it. Refills the 607-value table from the seed;
// values of the old table not yet handed out are replaced, the count handed out is kept.
void randomSeed(RandomState* state, int seed);

// The next n values of the sequence, each in [0, 1). Nothing happens for n <= 0.
void randomFill(RandomState* state, int n, double* values);

// The vector library's members: floats or doubles from the generator; seeding with s mod 31328.
void vecRandomFill(RandomState* state, float* out, int n);
void vecRandomFillDouble(RandomState* state, double* out, int n);
void vecRandomSeed(RandomState* state, int seed);
