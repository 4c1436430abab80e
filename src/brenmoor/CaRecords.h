// Payload records of the conditional-access messages between the broker's threads. Their sizes
// are part of the message contract (receivers check them), so they are fixed here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// One key of a service: its window in frame numbers, its sequence number and the texts (hex,
// without prefix) of the ECM and the control word.
struct CaKeyRecord
{
    int32_t serviceId;
    int32_t startAlfn;
    int32_t stopAlfn;
    int32_t seqNum; // only the low byte is meaningful
    int32_t caLevel;
    char ecm[128];
    char cw[128];
};
static_assert(sizeof(CaKeyRecord) == 276);

constexpr int CA_KEY_INFO_SLOTS = 10;

// CAKeyInfo: count (1..10) and the first count slots filled.
struct CaKeyInfoPayload
{
    int32_t count;
    CaKeyRecord keys[CA_KEY_INFO_SLOTS];
};
static_assert(sizeof(CaKeyInfoPayload) == 2764);

// CAServReg: a data pipe of a service under conditional access announces itself.
struct CaServRegPayload
{
    int32_t version; // 2
    uint8_t reserved[40];
    int32_t caLevel;
    int32_t serviceId;
    char serviceProviderID[8];
    int32_t serviceID;       // 16-bit value, zero-extended
    int32_t broadcastUnitID; // 16-bit value, zero-extended
};
static_assert(sizeof(CaServRegPayload) == 68);

struct CaServUnRegPayload
{
    int32_t serviceId;
};

struct CaLevelPayload
{
    int32_t serviceId;
    int32_t caLevel;
};
static_assert(sizeof(CaLevelPayload) == 8);

struct CaChangedPayload
{
    int32_t serviceId;
};

struct ServProcInfoPayload
{
    int32_t serviceId;
    uint8_t flag;
    uint8_t pad[3];
};
static_assert(sizeof(ServProcInfoPayload) == 8);

// Copies text into a fixed field, always NUL-terminated; longer text is cut.
template <size_t N> inline void CopyField(char (&field)[N], const std::string& text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// The text of a fixed field, also when it lacks its NUL.
template <size_t N> inline std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
