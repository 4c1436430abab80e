#pragma once

// Band energies, spreading and pre-echo control of the psychoacoustic model.

void calcBandEnergy(const float* spectrum, const int* sfbOffset, int sfbCnt, float* sfbEnergy,
                    float* totalEnergy);

// Energies of (L+R)/2 and (L-R)/2 per band with their totals.
void calcBandEnergyMidSide(const float* spectrumLeft, const float* spectrumRight, const int* sfbOffset,
                           int sfbCnt, float* sfbEnergyMid, float* totalEnergyMid, float* sfbEnergySide,
                           float* totalEnergySide);

// Max-convolution over bands: first towards higher bands, then towards lower ones.
void spreadingMax(int sfbCnt, const float* maskLowFactor, const float* maskHighFactor, float* values);

// Limits the rise of each threshold against the previous window's; thrNm1 keeps the unlimited values.
void preEchoControl(float* thrNm1, int sfbCnt, float maxAllowedIncreaseFactor,
                    float minRemainingThresholdFactor, float* sfbThreshold, float* sfbPreEchoFactor);
