// The service-information image: one record per audio and data service of the active
// configuration (name, component settings, change tracking number and, under conditional access,
// the no-access message and for audio services the current and next ECM), in ascending service
// id. Built from the database, patched in place by new keys.
#pragma once

#include "CaRecords.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Where the image's data comes from and where change tracking numbers go.
class ISigSource
{
public:
    enum
    {
        QUERY_OK = 0,
        QUERY_FAILED = -1,    // the call failed
        QUERY_NO_OUTPUT = -2, // the call ran but its output could not be read
    };
    virtual ~ISigSource() = default;
    // The XML answer (with its ROOT) of "EXEC pr_sig_audio" or "EXEC pr_sig_data".
    virtual int Query(const char* statement, std::string& xml) = 0;
    // The procedure's return value (0 success).
    virtual int UpdateChangeTrackNum(int32_t serviceId, int32_t number) = 0;
};

struct SigKeySlot
{
    int32_t startAlfn = 0;
    int32_t stopAlfn = 0;
    uint8_t seqNum = 0;
    std::string ecm; // hex text, at most 127 characters
};

struct SigServiceRecord
{
    bool built = false;
    bool stale = false;
    bool audio = false;
    int32_t serviceId = 0;
    std::string name; // at most 17 characters
    bool haveName = false;
    uint8_t changeTrackNum = 0;
    int32_t genre = 0;
    int32_t progIdOrRlsPort = 0;
    int32_t caLevel = -1;
    uint32_t mimeHash = 0;
    uint8_t procFlag = 0;
    SigKeySlot current;
    SigKeySlot next;
    std::string noAccessMessage; // at most 60 characters
    int caPosition = -1;         // -1: the record has no CA part
    std::vector<uint8_t> bytes;
};

class CSigImage
{
public:
    static constexpr size_t CAPACITY = 18272;
    static constexpr size_t MAX_RECORD = 248;

    explicit CSigImage(ISigSource& source) : m_source(source) {}

    // A full build (target 0) or the build of one service; false when nothing could be built.
    bool BuildSig(int32_t target);
    // A failed full build leaves a single 0xF8 in an empty image.
    void FullBuildAtStart();
    void ApplyKeyInfo(const CAKeyInfoPayload& info);
    void ApplyCaLevel(const CALevelPayload& level);
    void ApplyProcInfo(const ServProcInfoPayload& info);
    void AssembleImage();
    // Stores every change tracking number (when the thread ends).
    void StoreChangeTrackNums();

    const uint8_t* Image() const { return m_image.data(); }
    size_t ImageLength() const { return m_length; }
    const std::map<int32_t, SigServiceRecord>& Records() const { return m_records; }

private:
    bool BuildList(const char* statement, bool audio, int32_t target, bool& targetFound, int& written);
    void WriteKeyDescriptors(SigServiceRecord& r);
    void BumpChangeTrackNum(SigServiceRecord& r);

    ISigSource& m_source;
    std::map<int32_t, SigServiceRecord> m_records;
    std::vector<uint8_t> m_image = std::vector<uint8_t>(CAPACITY);
    size_t m_length = 0;
};
