#pragma once

#define TNS_MAX_ORDER 20
#define TNS_MAX_WINDOWS 8
#define TNS_ACF_WINDOW_SIZE 21
#define TNS_WEIGHTS_PER_SHORT_WINDOW 16
#define TNS_WEIGHTS_LONG 64
#define TNS_TIME_SEGMENTS 64 // of a long window's 2048 samples

// Temporal noise shaping configuration of one block type, derived at set-up.
struct TnsConfig
{
    int tnsActive;
    int maxBands;
    int maxOrder;
    float unusedGain;
    int unusedFlag;
    int tnsStartFreq; // Hz
    int coefRes;      // bits
    // Row of the parameter table chosen by bit rate per channel and channel count.
    float threshOn;
    int lpcStartFreq;
    int lpcStopFreq;
    int tabulatedBandCount;
    int tabulatedFlag;
    int thresholdModify;  // bit 0: lower weights below the start, bit 1: raise weights above 2600 Hz
    float timeResolution; // ms
    float acfWindow[TNS_ACF_WINDOW_SIZE];
    int tnsStartBand, tnsStartLine;
    int tnsStopBand, tnsStopLine;
    int lpcStartBand, lpcStartLine;
    int lpcStopBand, lpcStopLine;
    int band380Hz;
    int band2600Hz;
    int bandAtStop;
    int adaptiveStart;
    float orderPenalty;
};

// Band layout the configuration is derived from.
struct TnsBandTable
{
    int bandCount;
    int activeBands;
    const int* bandOffsets;
};

struct TnsWindowData
{
    int active;
    float parcor[TNS_MAX_ORDER]; // reflection coefficients, dequantised once quantised
    float predictionGain;
};

// Per-channel analysis data; short window w uses thresholdWeights[16 w ..], a long window [0 .. 63].
struct TnsData
{
    TnsWindowData window[TNS_MAX_WINDOWS];
    float thresholdWeights[TNS_MAX_WINDOWS * TNS_WEIGHTS_PER_SHORT_WINDOW];
    int mismatch; // the pair's analyses differ; read by the mid/side decision
    // A window's input energy in time, through its own window, per 32-sample segment over both
    // halves (a short frame: each short window's eight in turn); all zero where unknown (the filter's
    // placement of noise in time is then not judged).
    float timeEnergy[TNS_TIME_SEGMENTS];
};

// Side information the bitstream writer sends, per window.
struct TnsInfo
{
    int numOfFilters[TNS_MAX_WINDOWS];
    int coefRes[TNS_MAX_WINDOWS];
    int length[TNS_MAX_WINDOWS];
    int order[TNS_MAX_WINDOWS];
    int direction[TNS_MAX_WINDOWS];
    int coefCompress[TNS_MAX_WINDOWS];
    int coef[TNS_MAX_WINDOWS][TNS_MAX_ORDER];
};

// blockType 2 configures short windows, any other value long ones. bandLimit <= 0 means none.
// Returns 0, or 1 when no parameter row fits the bit rate per channel.
int initTnsConfig(int bitRate, int sampleRate, int nChannels, int blockType, TnsConfig* config,
                  const TnsBandTable* bandTable, int bandLimit, int enable);

// LPC analysis of one window's weighted spectrum; decides by prediction gain. Clears the mismatch flag.
void tnsDetect(TnsData* tnsData, const TnsConfig& config, const float* spectrum, float* scratch,
               const int* sfbOffset, const float* sfbEnergy, int window, int blockType);

// Aligns the second channel's decision of a pair with the first's.
void tnsSync(TnsData* tnsDataDest, const TnsData* tnsDataSrc, const TnsConfig& config, int window,
             int blockType);

// Quantises, filters the window's spectrum in place and fills the side information. With final 0
// the window is only filtered with what tnsInfo and the record already hold.
void tnsEncode(TnsInfo* tnsInfo, TnsData* tnsData, const TnsConfig& config, float* spectrum, float* scratch,
               int numOfSfb, const int* sfbOffset, const float* sfbEnergy, int window, int blockType,
               int lowpassLine, int final);

void tnsQuantiseCoefficients(float* parcor, int* indices, int* order, int coefRes, float orderPenalty);

void tnsFilterAdaptive(float* spectrum, float* scratch, int* startBand, int lowpassLine, const float* parcor,
                       int order, const int* sfbOffset, const float* sfbEnergy, int stopBand);

// True when the filtered lines lost at least as much energy as the decoder's synthesis filter (the
// reflection coefficients' all-pole filter) gains on white quantisation noise: at equal bits per line
// the filter then shapes the decoded noise in time without raising it.
bool tnsCoversNoiseGain(const float* unfiltered, const float* filtered, int count, const float* parcor,
                        int order);

// The window's input energy per segment (see TnsData::timeEnergy); the frame's 2048 samples.
// windowPeak (when given, long windows only): the window's largest windowed square.
void tnsWindowEnergy(const float* timeSignal, int windowSequence, float* timeEnergy, float* windowPeak = nullptr);

// True when the filter gathers the decoded quantisation noise in the window's time no more sharply
// than the window gathers the signal's energy: the noise's highest segment over the mean of what
// unfiltered coding would put there (at equal bits: the noise is raised by the synthesis filter's
// envelope and lowered by the lines' shrink) is at most the signal's highest segment over its mean.
// A short window is judged by its own eight segments (timeEnergy from that window's first).
bool tnsNoiseFollowsSignal(const float* parcor, int order, double shrink, const float* timeEnergy,
                           int windowSequence);

void applyTnsThresholdWeights(const float* weights, TnsWindowData windowRecord, float* thresholds, int count);

// The analysis filter on its own (zero start state); used by the encoder and its tests.
void tnsLatticeFilter(float* lines, int count, const float* parcor, int order);

// Whether a window's filter, judged after quantisation, is kept: it is dropped where the noise it
// leaves lifts the decoded peak more than 2 dB over the signal's and above what the same total noise
// spread as unfiltered coding spreads it would. coded are the dequantised coded lines (filtered),
// plain the window's lines without the filter; the decoder's synthesis runs over [startLine,
// stopLine); timeEnergy is the input's windowed energy per segment, timePower its energy per segment
// without the window (a short window: its own 128 lines and eight segments).
bool tnsCodedNoiseUnderSignal(const float* coded, const float* plain, int lineCount, const float* parcor,
                              int order, int startLine, int stopLine, const float* timeEnergy,
                              const float* timePower, int windowSequence);

// The counterpart of tnsCodedNoiseUnderSignal before quantisation (long windows): the noise the rate
// control allows, filteredNoise white over the filtered lines and raised by the synthesis filter's
// envelope, otherNoise spread as the window spreads it. A short window is always accepted.
bool tnsAllowedNoiseUnderSignal(const float* parcor, int order, double filteredNoise, double otherNoise,
                                const float* timePower, int windowSequence);
