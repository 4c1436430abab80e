// Packet scrambler: AES-128 keyed by a 16-byte control word, in place and length-preserving.
#pragma once

#include <cstdint>

enum SCRAMBLER_API_STATUS : uint32_t
{
    SCRAMBLER_API_OK = 0,
    SCRAMBLER_API_BAD_CW_LENGTH = 1,
    SCRAMBLER_API_ZERO_LENGTH = 2,
    SCRAMBLER_API_NULL_POINTER = 3,
};

struct ScramblerKey;

class __attribute__((visibility("default"))) CSkarvel
{
public:
    CSkarvel();
    ~CSkarvel();
    // Copies take the control word into their own record; no two objects share a key record.
    CSkarvel(const CSkarvel& other);
    CSkarvel& operator=(const CSkarvel& other);

    SCRAMBLER_API_STATUS Encrypt(unsigned char* packet, unsigned long length);
    SCRAMBLER_API_STATUS SetCW(unsigned char* cw, int length);

private:
    ScramblerKey* m_pKey;
};
