// Tokens and payload records of the CMS messages exchanged between Brenmoor's threads. Payloads
// are little-endian int32 fields at fixed offsets; the structs match them byte for byte.
#pragma once

#include <cstdint>
#include <cstring>

constexpr const char* CMS_DOMAIN = "Kestrom";
constexpr const char* CMS_PROGRAM = "BN";
constexpr const char* CMS_THREAD_HEARTBEAT = "hbThread";
constexpr const char* CMS_THREAD_SIG = "sigThread";
constexpr const char* CMS_THREAD_CAM = "camThread";
constexpr const char* CMS_THREAD_DATAPIPE = "dpThread";

constexpr const char* CMS_TOKEN_CASERVREG = "CAServReg";
constexpr const char* CMS_TOKEN_CASERVUNREG = "CAServUnReg";
constexpr const char* CMS_TOKEN_CAKEYINFO = "CAKeyInfo";
constexpr const char* CMS_TOKEN_CALEVEL = "CALevel";
constexpr const char* CMS_TOKEN_CACHANGED = "caChanged";
constexpr const char* CMS_TOKEN_SERVPROCINFO = "ServProcInfo";
constexpr const char* CMS_TOKEN_REBUILDSIG = "RebuildSIG";
constexpr const char* CMS_TOKEN_SYNCSERVINFO = "SyncServInfo";
constexpr const char* CMS_TOKEN_HEARTBEAT = "HeartBeat";

#pragma pack(push, 1)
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

constexpr int CA_MAX_KEY_RECORDS = 10;

struct CAKeyInfoPayload
{
    int32_t count; // 1..10
    CaKeyRecord records[CA_MAX_KEY_RECORDS];
};
static_assert(sizeof(CAKeyInfoPayload) == 2764);

struct CAServRegPayload
{
    int32_t value; // 2
    char reserved[40];
    int32_t caLevel;
    int32_t serviceId;
    char serviceProviderId[8]; // at most 7 characters
    int32_t caServiceId;       // 16-bit value, zero-extended
    int32_t broadcastUnitId;   // 16-bit value, zero-extended
};
static_assert(sizeof(CAServRegPayload) == 68);

struct CAServUnRegPayload
{
    int32_t serviceId;
};

struct CALevelPayload
{
    int32_t serviceId;
    int32_t caLevel;
};

struct CaChangedPayload
{
    int32_t serviceId;
};

struct ServProcInfoPayload
{
    int32_t serviceId;
    uint8_t processing;
    uint8_t pad[3];
};
static_assert(sizeof(ServProcInfoPayload) == 8);
#pragma pack(pop)

// Token comparison as the receivers do it: the whole text including its terminating NUL.
inline bool CmsTokenIs(const char* token, const char* expected)
{
    return std::strcmp(token, expected) == 0;
}
