// The broker's answers to a data pipe's GetData: content with its attachment, an empty answer, the
// control words of a service under conditional access, or the end of the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum GetDataResult : int
{
    GDR_FAIL = 0,
    GDR_DATA = 1,
    GDR_EMPTY = 2,
    GDR_KEYS = 3,
    GDR_BAD_KEYS = 4,
    GDR_CLOSE = 5,
};

// One control word with its ECM; the texts are kept only to size the decoded bytes.
struct DataKeyRecord
{
    uint8_t seqNum = 0;
    uint32_t alfnExpiration = 0;
    std::vector<uint8_t> cw;
    std::vector<uint8_t> ecm;
};

struct GetDataResponse
{
    int portNumOffset = 0;
    int64_t size = 0;
    int64_t offset = 0;
    int seqNum = 0;
    int caLevel = 0;
    std::vector<DataKeyRecord> keys;
};

// What a key answer may carry: the ECM goes whole into a frame header, so it is bounded by it.
constexpr size_t DP_MAX_KEYS = 2;
constexpr size_t DP_MAX_CW_DIGITS = 128;
constexpr size_t DP_MAX_ECM_BYTES = 34;

// Parses one envelope text (not NUL-terminated). caPipe: the pipe was opened under conditional
// access; a key answer on any other pipe is refused (GDR_BAD_KEYS). Logs what it refuses, never a
// control word or an ECM.
int ParseGetDataResponse(const char* text, size_t length, bool caPipe, GetDataResponse& out);

// Two hexadecimal digits per byte; false for an odd count or another character.
bool DecodeHexText(const std::string& text, std::vector<uint8_t>& out);
