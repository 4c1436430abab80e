#pragma once
// The audio encoder as the multiplexer's audio pipe drives it: open one encoder per audio service,
// encode 2048 sample frames of 44100 Hz stereo 16-bit PCM per call into one frame per stream (the
// core stream and, when asked for, the enhanced stream), close. Spectral band replication is on,
// frames are raw (no transport header) in the compact layout the unit reads.
//
// Every per-stream argument is an array of two entries, indexed 0 (core stream) and 1 (enhanced
// stream). Nothing here prints, logs or ends the process; failures are return values only.
// Same PCM and settings always give the same bytes.

#include "EncoderTop.h"

#include <cstdint>

// Builds an encoder. minBytesPerFrame/maxBytesPerFrame: per-stream frame sizes in bytes (the
// maximum is what frames are coded to; a maximum of 0 for stream 1 means one stream). channelMode:
// per stream, values of EncoderChannelMode. bandwidth: in the requested audio bandwidth in Hz (0
// automatic), out the bandwidth in use. sbrFreqVariant: 1 selects the alternative SBR frequency
// columns (the system passes 0). delayOut: out, the encoder's total delay in input samples + 16384.
// Returns null when refused (frame sizes, modes, memory); nothing stays allocated then.
EncoderState* encoderOpen(const int32_t minBytesPerFrame[2], const int32_t maxBytesPerFrame[2],
                          const int32_t channelMode[2], float* bandwidth, int32_t sbrFreqVariant,
                          int32_t* delayOut);

// Encodes sampleFrames interleaved stereo frames (the system passes 2048). outBuffers/outCapacity:
// one buffer per stream and its size in bytes; outBytes: bytes written per stream (0 when a stream
// produced no frame). aux1 (in, bytes of extra room asked for), aux2 (in, take the room from the
// reservoir before coding), aux3 (out, bytes granted), aux4 (out, reservoir bytes still free),
// aux5 (out, reservoir level in frames); any of them may be null. Returns 1 when the whole input was
// consumed and every frame fitted, else 0 (the caller drops the block; the encoder stays usable).
int encoderEncode(EncoderState* handle, const int16_t* pcm, int32_t sampleFrames,
                  uint8_t* const outBuffers[2], const int32_t outCapacity[2], int32_t outBytes[2],
                  const int32_t aux1[2], const int32_t aux2[2], int32_t aux3[2], int32_t aux4[2],
                  int32_t aux5[2]);

// After the last PCM: codes what the encoder still holds (input short of a whole block, then its
// delay, as silence), one frame per call. 1 with a frame in outBytes, 0 once nothing is left (no
// more input is taken then), -1 on error.
int encoderFlush(EncoderState* handle, uint8_t* const outBuffers[2], const int32_t outCapacity[2],
                 int32_t outBytes[2]);

// Releases everything the encoder holds. 0 for a null handle, else 1.
int encoderClose(EncoderState* handle);
