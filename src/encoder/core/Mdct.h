#pragma once

// Window sequences of a frame.
enum WindowSequence
{
    LONG_WINDOW = 0,
    START_WINDOW = 1,
    SHORT_WINDOW = 2,
    STOP_WINDOW = 3
};

// Windowed forward MDCT, unnormalised: 2048 samples into 1024 lines for long, start and stop,
// 256 samples into 128 lines for one short block. An unknown sequence writes nothing.
// The spectrum doubles as the work area, so it must not overlap the input. Always returns 0.
int mdctForward(const float* timeSignal, float* spectrum, int windowSequence);

// The window_shape bit that goes with a sequence: 1 when the right half is a long edge.
int mdctWindowShape(int windowSequence);

// Internal stages, exposed for tests.
void mdctTwiddleFft(float* data, int n, int log2n, const float* preTwiddleTable, const float* sineTable);
void fftRadix2InPlace(float* data, int m, const float* sineTable);
