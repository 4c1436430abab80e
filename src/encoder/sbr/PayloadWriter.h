#pragma once
// Turns one analysed and coded frame of a stream into its SBR payload bits: header when due, the
// single-channel or channel-pair element, and the extended data. Every writer returns the bits it
// wrote; with the payload's buffers detached it only counts.

#include "SbrRecords.h"
#include "encoder/core/PayloadBuffers.h"

int writeSbrSce(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType);
int writeSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType);
int emitSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType);
int countSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType);

// Parts, exposed for the tests.
int writeSbrHeader(const SbrHeaderData* header, BitBuffer* buffer);
int writeSbrGrid(const SbrEnvData* envData, BitBuffer* buffer, int coreCodecType);
int writeSbrNoise(const SbrEnvData* envData, BitBuffer* buffer, int coupled);

// Extended data carrying extBits bits (already produced) from extension (moved out unless counting):
// the flag, the size in bytes (with its escape), extension id 0, the bits and the fill to whole bytes.
int writeSbrExtension(BitBuffer* buffer, BitBuffer* extension, int extBits);

// Bytes of extended data for extBits bits of extension payload.
int sbrExtendedDataSize(int extBits);
