// The conditional-access manager's bookkeeping without its thread: the services under conditional
// access, their keys and key windows counted in frame numbers (alfn), the keys due at the
// service-information thread, pending generator updates, and the generator's messages.
//
// Frame numbers wrap at 32 bits: every comparison is a signed 32-bit difference, every window is
// computed in unsigned arithmetic.
#pragma once

#include "CaRecords.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

constexpr int CA_MIN_CRYPTO_PERIOD_S = 90;
constexpr float CA_ALFN_PER_SECOND = 0.6729475f;
constexpr int32_t CA_REUSE_WINDOW = 60; // the window of a 90 s period
constexpr int32_t CA_SIG_DELAY_ALFN = 7;
constexpr int CA_ANSWER_WAIT_DATAGRAMS = 5;
constexpr double CA_ANSWER_WAIT_SECONDS = 7.43;
// While a service runs on recycled keys it is reported at this interval.
constexpr uint64_t CA_RECYCLE_NOTE_MS = 60000;
// The scrambler takes 16-byte control words only: "0x" and 32 hex digits.
constexpr size_t CA_CW_TEXT_LENGTH = 34;

// Results of a generator message.
enum ECaEcmgResult
{
    ECMG_UNPARSED = 1,
    ECMG_ERROR = 2,
    ECMG_KEYS = 3,
    ECMG_UPDATE = 4,
    ECMG_CLOSED = 5,
};

struct CaServiceRecord
{
    std::deque<CaKeyRecord> keys; // oldest first
    uint8_t seqCounter = 0;
    int32_t serviceId = 0;
    int32_t caLevel = -1;
    int32_t requestedCount = 3;
    int32_t lastStopAlfn = 0;
    std::string serviceProviderID;
    int32_t serviceID = 0;
    int32_t broadcastUnitID = 0;
    bool firstKeys = true;
    bool dropOnAnswer = true;
    // Running on recycled keys (the generator did not give the next one): since when it was last
    // reported, and the last key reused. A key is known by the sequence number it first went on
    // air with; reuses counts how often each has come back (by its control word, never logged).
    struct SReuse
    {
        int32_t firstSeq = 0;
        int count = 0;
    };
    bool recycling = false;
    uint64_t recycleNotedMs = 0;
    int32_t lastReusedSeq = 0;
    int lastReuseCount = 0;
    int reusesSinceFresh = 0;
    std::map<std::string, SReuse> reuses;
};

// Where the schedule's messages go (the thread turns them into CMS messages).
class ICaKeyOutput
{
public:
    virtual ~ICaKeyOutput() = default;
    // CAKeyInfo to the service's data pipe and, when toSig, to the service-information thread.
    virtual void SendCAKeyInfo(int32_t serviceId, const CAKeyInfoPayload& info, bool toSig) = 0;
    // A key that fell due: CAKeyInfo with count 1 to the service-information thread only.
    virtual void SendDueKey(const CaKeyRecord& key) = 0;
    // CALevel to the service-information thread and, when toPipe, to the service's data pipe.
    virtual void SendCaLevel(int32_t serviceId, int32_t caLevel, bool toPipe) = 0;
};

// Window length in frame numbers of a crypto period, the product taken in single precision.
int32_t CaWindowOfPeriod(int32_t periodSeconds);
// (a - b) as the signed distance on the wrapping frame-number circle.
inline int32_t AlfnDiff(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t AlfnAdd(int32_t a, int32_t n)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(n));
}

class CCaKeySchedule
{
public:
    // Sends a GetECM for the service and waits for its answer: 1 done (answered or not), 2 the
    // thread was asked to stop.
    using SendGetEcmFn = std::function<int(CaServiceRecord&)>;

    // clock: milliseconds of a monotonic clock (the reports of recycled keys are timed by it).
    explicit CCaKeySchedule(ICaKeyOutput& output, std::function<uint64_t()> clock = nullptr);

    // Which service has an update's identifiers (provider's first four characters, service,
    // unit), for the record of an update that matched no service under conditional access: 1
    // with its name, 0 when no service has them, -1 when that cannot be told.
    using OwnerLookupFn = std::function<int(const std::string&, int32_t, int32_t, std::string&)>;
    void SetOwnerLookup(OwnerLookupFn lookup) { m_ownerLookup = std::move(lookup); }

    int32_t CurrentAlfn() const { return m_currentAlfn; }
    int32_t RequestNumber() const { return m_requestNumber; }
    // A frame-number datagram: new current alfn, then the keys that fell due go out.
    void OnAlfn(int32_t alfn);
    void PushDueKeys();

    // CAServReg. A service already registered (its pipe reconnects after a reconfiguration and
    // waits for keys again) keeps its keys and is handed its current two at once.
    void Register(const CAServRegPayload& reg);
    void Unregister(int32_t serviceId);
    // The CA level read from the database after caChanged.
    void ApplyCaLevel(int32_t serviceId, int32_t caLevel);

    CaServiceRecord* Find(int32_t serviceId);
    bool HasServices() const { return !m_services.empty(); }
    bool HasUpdates() const { return !m_updates.empty(); }
    size_t DueCount() const { return m_due.size(); }
    const std::map<int32_t, CaServiceRecord>& Services() const { return m_services; }

    // One pass over the services: hands out the next key where the oldest has expired and asks
    // the generator for more. Stops early when exitFlag becomes true. 2 when a request saw stop.
    int ServicePass(const SendGetEcmFn& sendGetEcm, const bool& exitFlag);
    int ProcessUpdates(const SendGetEcmFn& sendGetEcm);
    // The oldest key comes back with a fresh window after the newest.
    void ReuseLocalKey(CaServiceRecord& s);
    // Reports, at most once per CA_RECYCLE_NOTE_MS, every service still running on recycled keys.
    void NoteRecycling();

    std::string BuildGetEcm(const CaServiceRecord& s) const;
    // One generator message (text without its NUL); s is the service whose answer is awaited.
    int ProcessEcmgResponse(const std::string& text, CaServiceRecord* s);

private:
    struct DueEntry
    {
        int32_t dueAlfn;
        CaKeyRecord key;
    };
    struct PendingUpdate
    {
        std::string serviceProviderID;
        int32_t serviceID;
        int32_t broadcastUnitID;
    };

    void SendCurrentPair(CaServiceRecord& s);
    void LogRecycling(const CaServiceRecord& s) const;
    void RemoveDue(int32_t serviceId);
    int ProcessKeyAnswer(class CMarkupSTL& xml, CaServiceRecord& s);
    int ProcessUpdateRequest(class CMarkupSTL& xml);

    ICaKeyOutput& m_output;
    std::function<uint64_t()> m_clock;
    OwnerLookupFn m_ownerLookup;
    int32_t m_currentAlfn = 0;
    int32_t m_requestNumber = 0;
    std::map<int32_t, CaServiceRecord> m_services;
    std::map<int32_t, PendingUpdate> m_updates;
    // In order of insertion; due alfns only grow while the frame numbers do.
    std::vector<DueEntry> m_due;
};

// A frame-number datagram of the unit: exactly 4 bytes, the alfn little-endian. False for any
// other length (a truncated read reports the datagram's full length).
bool ParseFrameNumberDatagram(const unsigned char* data, long length, int32_t& alfn);

// A fresh key record of service s; texts are cut to their fields.
CaKeyRecord MakeCaKey(int32_t serviceId, int32_t start, int32_t stop, int32_t seq, int32_t level,
                      const std::string& ecm, const std::string& cw);
