#pragma once

// Constant window and twiddle tables of the filter bank (generated).
extern const float mdctLongWindow[1024];
extern const float mdctShortWindow[128];
extern const float mdctLongTwiddle[1024];
extern const float mdctSineTable[513];
