// Bandwidth-manager and service-information messages of the control link.
#include "Tarvex.h"

#include "AdminLog.h"
#include "MarkupSTL.h"
#include "PlainText.h"
#include "TarvexFields.h"
#include "TarvexWire.h"

#include <cstdio>
#include <cstdlib>

using namespace TarvexWire;

namespace
{
// Status layout: 12 leading bytes, ten entries of 56 bytes up to 572, then the dynamic byte at 572
// within a total of 576. The configuration has just one leading word before the same ten entries:
// 4 + 560 = 564.
constexpr uint32_t kBwStatusLen = 576;
constexpr uint32_t kBwConfigLen = 564;
constexpr size_t kBwEntrySize = 56;
constexpr size_t kBwDynamicOffset = 572;
constexpr int kMaxChannels = 10;
constexpr uint32_t kServInfoLen = 8;
// Eight audio entries of 12 bytes start at 8 and end at 104; 24 data entries of 6 bytes start at
// 108 and end at 252, the full length.
constexpr uint32_t kAllServLen = 252;
constexpr int kMaxAudio = 8;
constexpr int kMaxData = 24;

// The precision counts significant digits, not decimals, and trailing zeros are dropped: the float
// nearest 98.4 gives "98.4" with 5 digits.
std::string FloatText(float value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
    return text;
}

// The one service described has progId 0, the entry SetAllServiceInfo skips when such a document
// is passed back.
std::string ServicesWithGenre(uint32_t genre)
{
    CMarkupSTL doc;
    doc.AddElem("Services");
    doc.AddChildElem("Service");
    doc.AddChildAttrib("name", "MPS");
    doc.AddChildAttrib("type", "audio");
    doc.AddChildAttrib("progId", 0);
    doc.AddChildAttrib("genre", std::to_string(genre).c_str());
    return doc.GetDoc();
}
} // namespace

// True for 1.3 and 2.3, false for 2.4 and 3.0. The initial version 9.9.9 counts as newer, so a
// unit whose version isn't known yet is sent the service messages.
bool CTarvexInterface::IsOlderServiceUnit() const
{
    const CTarvexVersion v = GetUnitVersion();
    return (v.major == 1 || v.major == 2) && v.minor < 4;
}

// Turns the fixed-layout status reply into a Channels document. SetBandwidthConfig reads that
// document back, so attribute names here and there must stay the same.
HRESULT CTarvexInterface::GetBandwidthStatus(std::string& xml)
{
    xml.clear();
    if (!IsLinkUp())
        return E_FAIL;
    const int32_t platform = GetPlatform();
    // An unsuitable platform closes the link as well as failing the call. This includes the
    // initial PLAT_NULL, so the platform must be known before this is used.
    if (platform != PLAT_G2_EXCITER && platform != PLAT_G1_TARVEX)
    {
        Disconnect();
        return E_FAIL;
    }
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::BWAMTX_CTRL_UI_STATUS_CFG, {}, kBwStatusLen, reply) != S_OK)
        return E_FAIL;
    // Reported as received, while the loop below stops at the ten entries the reply has room for:
    // a count of 12 gives the attribute 12 and ten Channel elements.
    const int active = GetI32(reply, 8);
    CMarkupSTL doc;
    doc.AddElem("Channels");
    doc.AddAttrib("current_mode", GetI32(reply, 4));
    doc.AddAttrib("dynamic", GetU8(reply, kBwDynamicOffset));
    doc.AddAttrib("num_active_channels", active);
    doc.IntoElem();
    for (int k = 0; k < active && k < kMaxChannels; ++k)
    {
        // Entries start at 12, 68, 124 and so on.
        const size_t e = 12 + kBwEntrySize * static_cast<size_t>(k);
        const int total = GetI32(reply, e + 4), mpa = GetI32(reply, e + 8), fixed = GetI32(reply, e + 12);
        const bool opp = GetU8(reply, e + 18) != 0;
        const bool totalScalable = GetU8(reply, e + 21) != 0;
        doc.AddElem("Channel");
        doc.AddAttrib("channel_no", GetI32(reply, e));
        doc.AddAttrib("total_size", total);
        doc.AddAttrib("mpa_size", mpa);
        doc.AddAttrib("fixed_size", fixed);
        doc.AddAttrib("obtain_data_ext", GetU8(reply, e + 17));
        doc.AddAttrib("opp_config_active", GetU8(reply, e + 18));
        // The remainder after the other two parts: a total of 100 with mpa 60 and fixed 30 gives
        // 10. It is 0 while the flag at e + 18 is clear.
        doc.AddAttrib("opp_size", opp ? total - mpa - fixed : 0);
        doc.AddAttrib("sis_flag", GetU8(reply, e + 16));
        doc.AddAttrib("isMpaSupported", GetU8(reply, e + 19));
        doc.AddAttrib("isScalable", GetU8(reply, e + 20));
        doc.AddAttrib("isTotalSizeScalable", GetU8(reply, e + 21));
        doc.AddAttrib("channelRate", FloatText(GetF32(reply, e + 44), 5).c_str());
        doc.AddAttrib("channelRobustness", GetI32(reply, e + 48));
        doc.AddAttrib("channelLatency", FloatText(GetF32(reply, e + 52), 6).c_str());
        if (totalScalable)
        {
            // There is room for four sizes, at e + 24 to e + 39, directly before this count; the
            // loop's limit keeps it from reading the count as a size.
            const int count = GetI32(reply, e + 40);
            doc.AddChildElem("TotalSizeRange");
            doc.AddChildAttrib("totalSizeCount", count);
            doc.IntoElem();
            for (int s = 0; s < count && s < 4; ++s)
                doc.AddChildElem("TotalSize", GetI32(reply, e + 24 + 4 * static_cast<size_t>(s)));
            doc.OutOfElem();
        }
    }
    doc.OutOfElem();
    xml = doc.GetDoc();
    return S_OK;
}

// Reads the current status, rebuilds each channel from it and lets ApplyCallerChannel work the
// caller's document into the entry. The channels sent are those the unit reports, so one that
// appears only in the caller's document is not added. The status call's limits apply too: an
// unsuitable platform fails here and closes the link.
HRESULT CTarvexInterface::SetBandwidthConfig(const std::string& channelsXml)
{
    if (!IsLinkUp())
        return E_FAIL;
    // Parsed first, so a malformed document is refused before anything is sent.
    CMarkupSTL caller;
    if (!caller.SetDoc(channelsXml) || !caller.FindElem("Channels"))
        return E_FAIL;
    std::string statusXml;
    HRESULT hr = GetBandwidthStatus(statusXml);
    if (hr != S_OK)
        return hr;
    CMarkupSTL status;
    if (!status.SetDoc(statusXml) || !status.FindElem("Channels"))
        return E_FAIL;

    std::vector<uint8_t> body(kBwConfigLen, 0);
    PutU32(body, 0, static_cast<uint32_t>(DecimalOf(status.GetAttrib("num_active_channels"))));
    status.IntoElem();
    int k = 0;
    while (k < kMaxChannels && status.FindElem("Channel"))
    {
        // Entries start at 4 here, not at 12 as in the status, so the second is at 60. Field
        // offsets inside an entry are the same in both.
        const size_t e = 4 + kBwEntrySize * static_cast<size_t>(k++);
        const std::string channelNo = status.GetAttrib("channel_no");
        PutU32(body, e, static_cast<uint32_t>(DecimalOf(channelNo)));
        PutU32(body, e + 4, static_cast<uint32_t>(DecimalOf(status.GetAttrib("total_size"))));
        PutU32(body, e + 8, static_cast<uint32_t>(DecimalOf(status.GetAttrib("mpa_size"))));
        PutU32(body, e + 12, static_cast<uint32_t>(DecimalOf(status.GetAttrib("fixed_size"))));
        PutU8(body, e + 16, static_cast<uint8_t>(Flag(status.GetAttrib("sis_flag"))));
        PutU8(body, e + 17, static_cast<uint8_t>(Flag(status.GetAttrib("obtain_data_ext"))));
        PutU8(body, e + 18, static_cast<uint8_t>(Flag(status.GetAttrib("opp_config_active"))));
        PutU8(body, e + 19, static_cast<uint8_t>(Flag(status.GetAttrib("isMpaSupported"))));
        PutU8(body, e + 20, static_cast<uint8_t>(Flag(status.GetAttrib("isScalable"))));
        const int totalScalable = Flag(status.GetAttrib("isTotalSizeScalable"));
        PutU8(body, e + 21, static_cast<uint8_t>(totalScalable));
        if (totalScalable && status.FindChildElem("TotalSizeRange"))
        {
            status.IntoElem();
            int count = 0;
            while (count < 4 && status.FindChildElem("TotalSize"))
                PutU32(body, e + 24 + 4 * static_cast<size_t>(count++),
                       static_cast<uint32_t>(DecimalOf(status.GetChildData())));
            status.OutOfElem();
            // The number of sizes actually copied, at most four, rather than the totalSizeCount
            // attribute.
            PutU32(body, e + 40, static_cast<uint32_t>(count));
        }
        PutF32(body, e + 44, std::strtof(status.GetAttrib("channelRate").c_str(), nullptr));
        PutU32(body, e + 48, static_cast<uint32_t>(DecimalOf(status.GetAttrib("channelRobustness"))));
        PutF32(body, e + 52, std::strtof(status.GetAttrib("channelLatency").c_str(), nullptr));

        // Comes after the status values are written, so that they don't overwrite what the
        // caller's document changes.
        ApplyCallerChannel(caller, channelNo, body, e, true);
    }
    std::vector<uint8_t> reply;
    return Exchange(TarvexMsg::BWAMTX_CTRL_UI_BW_CFG, body, 4, reply);
}

HRESULT CTarvexInterface::GetBandwidthAck(int& ack)
{
    // A failed call leaves 2 here. A successful one can't return 2, because Transact rejects a
    // reply whose first word is 2.
    ack = 2;
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::BWAMTX_CTRL_UI_BW_ACK, {}, 4, reply) != S_OK)
        return E_FAIL;
    ack = GetI32(reply, 0);
    return S_OK;
}

// An older unit is not asked: the answer is made up locally with genre 0. Otherwise the reply's
// first word must be 1 and its second is the genre.
HRESULT CTarvexInterface::GetServiceInfo(std::string& xml)
{
    xml.clear();
    if (!IsLinkUp())
        return E_FAIL;
    if (IsOlderServiceUnit())
    {
        xml = ServicesWithGenre(0);
        return S_OK;
    }
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::SISTX_GET_STATION_SERV_INFO, {}, kServInfoLen, reply) != S_OK ||
        GetU32(reply, 0) != 1)
        return E_FAIL;
    xml = ServicesWithGenre(GetU32(reply, 4));
    return S_OK;
}

// Sends the audio and data services as one fixed-size table in which unused entries stay zero. For
// an older unit it reports success without sending or parsing anything.
HRESULT CTarvexInterface::SetAllServiceInfo(const std::string& servicesXml)
{
    if (!IsLinkUp())
        return E_FAIL;
    if (IsOlderServiceUnit())
        return S_OK;
    std::vector<uint8_t> info;
    if (Exchange(TarvexMsg::SISTX_GET_STATION_SERV_INFO, {}, kServInfoLen, info) != S_OK ||
        GetU32(info, 0) != 1)
        return E_FAIL;
    std::vector<uint8_t> body(kAllServLen, 0);
    // The bytes GetServiceInfo reads as the genre are carried over from the unit as two
    // half-words. A genre the caller gives for progId 0 is therefore not sent.
    PutU16(body, 0, GetU16(info, 4));
    PutU16(body, 2, GetU16(info, 6));

    CMarkupSTL doc;
    if (!doc.SetDoc(servicesXml) || !doc.FindElem("Services"))
        return E_FAIL;
    int audio = 0, data = 0;
    while (doc.FindChildElem("Service"))
    {
        const std::string type = doc.GetChildAttrib("type");
        // Reduced to a flag: a caLevel of 3 is sent as 1, and 0 or less as 0.
        const int ca = DecimalOf(doc.GetChildAttrib("caLevel")) > 0 ? 1 : 0;
        if (type == "audio")
        {
            const std::string progId = doc.GetChildAttrib("progId");
            // An audio service without a progId fails the whole call, and no part of the table is
            // sent.
            if (progId.empty())
                return E_FAIL;
            if (progId == "0")
                continue;
            // Audio services beyond the eighth are skipped, but the loop goes on so that later
            // data services are still taken.
            if (audio >= kMaxAudio)
                continue;
            // Entries start at 8, 20, 32 and so on; the index moves on only for a service that is
            // stored.
            const size_t e = 8 + 12 * static_cast<size_t>(audio++);
            PutU32(body, e, static_cast<uint32_t>(DecimalOf(progId)));
            PutU16(body, e + 4, static_cast<uint16_t>(DecimalOf(doc.GetChildAttrib("genre"))));
            PutU8(body, e + 8, static_cast<uint8_t>(ca));
        }
        else if (type == "data")
        {
            if (data >= kMaxData)
                continue;
            const size_t e = 108 + 6 * static_cast<size_t>(data++);
            unsigned hash = 0;
            // Needs the 0x prefix, otherwise the hash is 0. The low 12 bits are kept below, so
            // "0x1A2B" is sent as 0x0A2B.
            if (std::sscanf(doc.GetChildAttrib("mimeHash").c_str(), "0x%x", &hash) != 1)
                hash = 0;
            PutU16(body, e, static_cast<uint16_t>(DecimalOf(doc.GetChildAttrib("genre"))));
            PutU16(body, e + 2, static_cast<uint16_t>(hash & 0x0FFF));
            PutU8(body, e + 4, static_cast<uint8_t>(ca));
        }
    }
    std::vector<uint8_t> reply;
    // Stricter than the check in Transact: a first word of 0 passes there but is a failure here.
    if (Exchange(TarvexMsg::SISTX_SET_STATION_ALL_SERV_INFO, body, 4, reply) != S_OK || GetU32(reply, 0) != 1)
        return E_FAIL;
    return S_OK;
}
