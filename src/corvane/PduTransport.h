// Audio PDU transport: header, location table, expansion bytes, PSD, audio packets each followed by
// its CRC-8, and the Reed-Solomon parity of the header block.
#pragma once

#include "Crc.h"
#include "ReedSolomon.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr int PDUT_MAX_PACKETS = 46;
constexpr int PDUT_PARITY_BYTES = 8;
constexpr int PDUT_RS_END = 96; // parity covers bytes 8-95
constexpr int PDUT_HEADER_FIXED = 14;
constexpr int PDUT_MAX_PDU_SIZE = 24000;

struct PdutParams
{
    int codecMode = 0;
    int stream = 0; // 0 core, 1 enhanced
    int pduSize = 0;
    int reservation = 0;     // R
    int borrowLimit = 0;     // B
    int expansionCount = 16; // configured expansion bytes
    int basePackets = 33;
    int locationBits = 16; // 12 or 16
};

struct PdutStream
{
    PdutParams p;
    int audioCapacity = 0;
    int audioUsed = 0;
    int packetCount = 0;
    int packetLimit = 0;
    uint16_t packetLen[PDUT_MAX_PACKETS] = {};
    std::vector<uint8_t> audio;    // packets with their CRC bytes, in order
    std::vector<uint8_t> fragment; // carried-over rest of a split packet
    int seqNo = 0;
    int packetCounter = 0;
    bool contFirst = false;
    bool contLast = false;
    bool full = false;
    int headerLength = 0;
    int pduLength = 0;
};

struct PdutShared
{
    CCrc crc8;
    std::unique_ptr<CReedSolomon> rs;
};

// False when the parameters cannot make a PDU (no audio room, or offsets beyond the entry width).
bool pdut_init(PdutStream& s, const PdutParams& params);
bool pdut_init_checks(PdutShared& shared);
bool rs_init(PdutShared& shared);
void rs_encode(const PdutShared& shared, uint8_t* pdu);
void pdut_reset(PdutStream& s);
int pdut_location_bytes(const PdutStream& s, int packets);
// True when no further packet (not even a one-byte part) can be placed.
bool pdut_is_full(const PdutStream& s);
void pdut_add_pending(PdutStream& s, const PdutShared& shared);
// Places the frame whole, or its first part with the rest carried over; false when nothing was placed.
bool pdut_add_frame(PdutStream& s, const PdutShared& shared, const uint8_t* frame, size_t n);
int pdut_psd_room(const PdutStream& s, int expansionBuilt);
// Writes the whole PDU into out; returns its length, 0 when it cannot be finished.
int pdut_finish(PdutStream& s, const PdutShared& shared, const uint8_t* exp, int expLength,
                const uint8_t* psd, int psdLength, uint8_t* out, size_t capacity);
