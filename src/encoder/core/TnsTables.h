#pragma once

// Reflection-coefficient quantiser tables for 3- and 4-bit resolution (generated).
extern const float tnsDequant3[8];
extern const float tnsThresholds3[7];
extern const float tnsDequant4[16];
extern const float tnsThresholds4[15];
