// Configuration, status and version messages of the control link.
#include "Tarvex.h"

#include "AdminLog.h"
#include "MarkupSTL.h"
#include "PlainText.h"
#include "TarvexFields.h"
#include "TarvexWire.h"
#include "XmlDocument.h"

#include <cstdio>
#include <cstdlib>

using namespace TarvexWire;

namespace
{
// Slots 0 to 100 of 57 bytes after an 8-byte head end at 8 + 57 * 101 = 5765. The platform id sits
// at the next multiple of four, 5768, and its four bytes make 5772.
constexpr uint32_t kConfigStatusLen = 5772;
constexpr size_t kConfigSlotBase = 8;
// 55 bytes of description, then one byte each for protect and saved.
constexpr size_t kConfigSlotSize = 57;
constexpr size_t kConfigPlatformOffset = 5768;
constexpr uint32_t kStationInfoLen = 488;
// A 12-byte head and ten entries of 24 bytes: 12 + 240 = 252. The bit-rate message has a 4-byte
// head before the same ten entries, hence 244.
constexpr uint32_t kL2StatusLen = 252;
constexpr uint32_t kBitRateLen = 244;
constexpr size_t kL2EntrySize = 24;
constexpr int kMaxChannels = 10;
// Four bytes, then 32 names and 32 values of 32 bytes each: 4 + 1024 + 1024 = 2052.
constexpr uint32_t kVersionLen = 2052;
constexpr uint32_t kSystemStatusLen = 20;

const char* PlatformName(uint32_t id)
{
    switch (id)
    {
    case PLAT_G3_EXCITER:
        return "PLAT_G3_EXCITER";
    case PLAT_G2_EXCITER:
        return "PLAT_G2_EXCITER";
    case PLAT_G1_TARVEX:
        return "PLAT_G1_TARVEX";
    default:
        return "PLAT_NULL";
    }
}

// Strips spaces only; a field of nothing but spaces becomes empty, which GetVersion takes as the
// end of its table.
std::string TrimRight(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Needs three numbers: "2.2" fails and leaves version untouched, while text after the third number
// is ignored.
bool ParseVersion(const std::string& text, CTarvexVersion& version)
{
    int a = 0, b = 0, c = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c) != 3)
        return false;
    version = CTarvexVersion{a, b, c};
    return true;
}
} // namespace

// Records the platform the unit reports and decides whether to go on with it. G2 and G1 are
// accepted. G3 is recorded but refused, and an unknown id is recorded as PLAT_NULL; both refusals
// drop the link.
bool CTarvexInterface::TakePlatform(uint32_t platformId)
{
    int32_t platform = PLAT_NULL;
    bool accepted = false;
    switch (platformId)
    {
    case PLAT_G3_EXCITER:
        platform = PLAT_G3_EXCITER;
        KLOG(kAdminLogError, "Kestrom Cannot connect to G3 EXCITER");
        break;
    case PLAT_G2_EXCITER:
    case PLAT_G1_TARVEX:
        platform = static_cast<int32_t>(platformId);
        accepted = true;
        break;
    default:
        KLOG(kAdminLogError, "invalid platform id(%d) received", static_cast<int>(platformId));
        break;
    }
    {
        // The lock covers just the store and is released before Disconnect, which is then free to
        // take it.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_platform = platform;
    }
    if (!accepted)
        Disconnect();
    return accepted;
}

// Clears xml first, so after a failure the caller holds an empty string and not an older document.
HRESULT CTarvexInterface::GetConfigStatus(std::string& xml)
{
    xml.clear();
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::CMTX_CTRL_STATUS, {}, kConfigStatusLen, reply) != S_OK)
        return E_FAIL;
    const uint32_t platformId = GetU32(reply, kConfigPlatformOffset);
    // Checked before anything is built, because a refused platform has already been disconnected.
    if (!TakePlatform(platformId))
        return E_FAIL;

    const uint32_t current = GetU32(reply, 4);
    CMarkupSTL doc;
    doc.AddElem("CMTX_CTRL_STATUS");
    doc.AddChildElem("Platform");
    doc.AddChildAttrib("id", static_cast<int>(platformId));
    doc.AddChildAttrib("desc", PlatformName(platformId));
    for (uint32_t i = 1; i <= 100; ++i)
    {
        // Slot numbers start at 1, so the first one read is at 8 + 57 = 65 and the last, number
        // 100, at 5708.
        const size_t slot = kConfigSlotBase + kConfigSlotSize * i;
        std::string desc = GetText(reply, slot, 55);
        // Unused slots are skipped, so the ids in the document can have gaps.
        if (desc.empty())
            continue;
        doc.AddChildElem("Configuration");
        doc.AddChildAttrib("id", static_cast<int>(i));
        doc.AddChildAttrib("desc", desc.c_str());
        doc.AddChildAttrib("protect", GetU8(reply, slot + 55));
        doc.AddChildAttrib("saved", GetU8(reply, slot + 56));
        // If the current number is outside 1 to 100 or names an empty slot, no configuration is
        // marked as current.
        doc.AddChildAttrib("current", i == current ? 1 : 0);
    }
    xml = doc.GetDoc();
    return S_OK;
}

HRESULT CTarvexInterface::UseDefaultConfig(int number)
{
    std::vector<uint8_t> body(4, 0), reply;
    // The number is cut to 16 bits before it fills the 32-bit field: 65537 is sent as 1 and -1 as
    // 65535.
    PutU32(body, 0, static_cast<uint16_t>(number));
    return Exchange(TarvexMsg::CMTX_CTRL_USE_DEFAULT_CFG, body, 4, reply);
}

HRESULT CTarvexInterface::UseSavedConfig(int number)
{
    std::vector<uint8_t> body(4, 0), reply;
    PutU32(body, 0, static_cast<uint16_t>(number));
    return Exchange(TarvexMsg::CMTX_CTRL_USE_SAVED_CFG, body, 4, reply);
}

HRESULT CTarvexInterface::SaveConfig()
{
    std::vector<uint8_t> reply;
    return Exchange(TarvexMsg::CMTX_CTRL_SAVE_CFG, {}, 4, reply);
}

HRESULT CTarvexInterface::GetStationInfo(std::string& xml)
{
    xml.clear();
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::SISTX_GET_STATION_INFO, {}, kStationInfoLen, reply) != S_OK)
        return E_FAIL;
    const uint32_t appendFm = GetU32(reply, 20);
    CMarkupSTL doc;
    doc.AddElem("StationInfo");
    // Any value other than 0 or 1 is reported as -1.
    doc.AddAttrib("append_fm", appendFm == 1 ? 1 : appendFm == 0 ? 0 : -1);
    doc.AddAttrib("fcc_id", GetI32(reply, 8));
    doc.AddAttrib("station_name_short", GetText(reply, 12, 8).c_str());
    // The long name takes the last 360 bytes of the reply: 128 + 360 = 488.
    doc.AddAttrib("station_name_long", GetText(reply, 128, 360).c_str());
    doc.AddAttrib("country_code", GetU16(reply, 4));
    xml = doc.GetDoc();
    return S_OK;
}

HRESULT CTarvexInterface::GetL2Status(std::string& xml)
{
    xml.clear();
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::L2SMXTX_CTRL_STATUS, {}, kL2StatusLen, reply) != S_OK)
        return E_FAIL;
    const int active = GetI32(reply, 8);
    CMarkupSTL doc;
    doc.AddElem("Channels");
    doc.AddAttrib("current_mode", GetI32(reply, 4));
    doc.AddAttrib("num_active_channels", active);
    // The unit's count is reported as it came, but no more than ten entries are read, since the
    // reply has no room for more. A negative count gives no entries.
    for (int k = 0; k < active && k < kMaxChannels; ++k)
    {
        // Entry 1 starts at 36 and the last, entry 9, at 228, which ends exactly at 252.
        const size_t e = 12 + kL2EntrySize * static_cast<size_t>(k);
        const int total = GetI32(reply, e + 4), mpa = GetI32(reply, e + 8), fixed = GetI32(reply, e + 12);
        const bool opp = GetU8(reply, e + 18) != 0;
        doc.AddChildElem("Channel");
        doc.AddChildAttrib("channel_no", GetI32(reply, e));
        doc.AddChildAttrib("total_size", total);
        doc.AddChildAttrib("mpa_size", mpa);
        doc.AddChildAttrib("fixed_size", fixed);
        doc.AddChildAttrib("obtain_data_ext", GetU8(reply, e + 17));
        doc.AddChildAttrib("opp_config_active", GetU8(reply, e + 18));
        // What the other two parts leave over: a total of 30000 with mpa 20000 and fixed 4000
        // gives 6000. With the flag clear it is 0, whatever the sizes are.
        doc.AddChildAttrib("opp_size", opp ? total - mpa - fixed : 0);
        doc.AddChildAttrib("sis_flag", GetU8(reply, e + 16));
    }
    xml = doc.GetDoc();
    return S_OK;
}

// Reads the unit's present channels, lays the caller's values over them and sends back the whole
// table. Attributes the caller leaves out thus keep the unit's values, and a caller's channel the
// unit does not list has no effect.
HRESULT CTarvexInterface::SetBitRateConfig(const std::string& channelsXml)
{
    if (!IsLinkUp())
        return E_FAIL;
    CMarkupSTL caller;
    if (!caller.SetDoc(channelsXml) || !caller.FindElem("Channels"))
        return E_FAIL;
    const int callerCount = DecimalOf(caller.GetAttrib("num_active_channels"));

    std::string statusXml;
    HRESULT hr = GetL2Status(statusXml);
    if (hr != S_OK)
        return hr;
    CMarkupSTL status;
    if (!status.SetDoc(statusXml) || !status.FindElem("Channels"))
        return E_FAIL;
    // The caller must describe as many channels as the unit has active; otherwise nothing is sent.
    if (static_cast<int16_t>(DecimalOf(status.GetAttrib("num_active_channels"))) !=
        static_cast<int16_t>(callerCount))
        return E_FAIL;

    std::vector<uint8_t> body(kBitRateLen, 0);
    PutU32(body, 0, static_cast<uint32_t>(callerCount));
    int k = 0;
    while (k < kMaxChannels && status.FindChildElem("Channel"))
    {
        // The entry layout is that of the status reply, but the first entry starts at 4 and not at
        // 12.
        const size_t e = 4 + kL2EntrySize * static_cast<size_t>(k++);
        const std::string channelNo = status.GetChildAttrib("channel_no");
        PutU32(body, e, static_cast<uint32_t>(DecimalOf(channelNo)));
        PutU32(body, e + 4, static_cast<uint32_t>(DecimalOf(status.GetChildAttrib("total_size"))));
        PutU32(body, e + 8, static_cast<uint32_t>(DecimalOf(status.GetChildAttrib("mpa_size"))));
        PutU32(body, e + 12, static_cast<uint32_t>(DecimalOf(status.GetChildAttrib("fixed_size"))));
        PutU8(body, e + 16, static_cast<uint8_t>(Flag(status.GetChildAttrib("sis_flag"))));
        PutU8(body, e + 17, static_cast<uint8_t>(Flag(status.GetChildAttrib("obtain_data_ext"))));
        PutU8(body, e + 18, static_cast<uint8_t>(Flag(status.GetChildAttrib("opp_config_active"))));

        // Must come after the unit's values are written, or they would overwrite the caller's. The
        // total size is not taken from the caller.
        ApplyCallerChannel(caller, channelNo, body, e, false);
    }
    std::vector<uint8_t> reply;
    return Exchange(TarvexMsg::L2SMXTX_CTRL_SET_BIT_RATE_CFG, body, 4, reply);
}

HRESULT CTarvexInterface::SetL2Buffer(const std::string& protocol)
{
    if (!IsLinkUp())
        return E_FAIL;
    const CTarvexVersion v = GetUnitVersion();
    // Without a known version it cannot be decided whether the unit takes this message.
    if (v.IsUnknown())
        return E_FAIL;
    // The protocol is checked before the version, so a wrong name, "tcp" in lower case included,
    // fails for older units too.
    uint32_t value;
    if (protocol == "TCP")
        value = 0x14;
    else if (protocol == "UDP")
        value = 1;
    else
        return E_FAIL;
    // Compares major, then minor, then revision: 2.2.3 is too old, while 2.2.4, 2.3.0 and 3.0.0
    // pass.
    const bool atLeast224 = v.major != 2 ? v.major > 2 : v.minor != 2 ? v.minor > 2 : v.revision >= 4;
    // An older unit counts as success with nothing sent. Version 0.0.0 is let through and does get
    // the message.
    if (!v.IsZero() && !atLeast224)
        return S_OK;
    std::vector<uint8_t> body(4, 0), reply;
    PutU32(body, 0, value);
    return Exchange(TarvexMsg::L2SMXTX_CTRL_SET_BUFFER, body, 4, reply);
}

HRESULT CTarvexInterface::GetVersion(std::string& xml)
{
    xml.clear();
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::VERX_CTRL_VERSION, {}, kVersionLen, reply) != S_OK)
        return E_FAIL;
    CMarkupSTL doc;
    doc.AddElem("VersionInfo");
    for (size_t i = 0; i < 32; ++i)
    {
        // Names and values are two parallel tables; name i at 4 + 32 * i belongs to value i at
        // 1028 + 32 * i. The first empty name ends the list.
        const std::string name = TrimRight(GetText(reply, 4 + 32 * i, 32));
        if (name.empty())
            break;
        const std::string value = TrimRight(GetText(reply, 1028 + 32 * i, 32));
        if (value == "<not found>")
            break;
        // The unit's names become element names; one that is not an XML name would break the
        // whole document, so it is left out.
        if (CXmlDocument::IsValidName(name.c_str()))
            doc.AddChildElem(name.c_str(), value.c_str());
        else
            KLOG(kAdminLogWarning, "Tarvex version field %d has no usable name, left out",
                 static_cast<int>(i));
        CTarvexVersion parsed;
        // The IRSS entry alone supplies m_version. If its text does not parse, the version stored
        // before stays.
        if (name == "IRSS" && ParseVersion(value, parsed))
        {
            {
                std::lock_guard<std::mutex> lock(m_stateLock);
                m_version = parsed;
            }
            KLOG(LOGX_LEVEL_INFO, "Tarvex version is \"%s\"", value.c_str());
        }
    }
    xml = doc.GetDoc();
    return S_OK;
}

HRESULT CTarvexInterface::GetSystemStatus(std::string& xml)
{
    xml.clear();
    std::vector<uint8_t> reply;
    if (Exchange(TarvexMsg::SUITX_CTRL_STATUS, {}, kSystemStatusLen, reply) != S_OK)
        return E_FAIL;
    const bool operational = GetU8(reply, 5) != 0;
    CMarkupSTL doc;
    doc.AddElem("SUITX_CTRL_STATUS");
    doc.AddAttrib("isPresent", GetU8(reply, 4));
    doc.AddChildElem("SystemOperational", operational ? "1" : "0");
    // The platform is asked for only when the unit says it is operational. A failure in this step
    // fails the whole call, and xml stays empty.
    if (operational)
    {
        std::vector<uint8_t> status;
        if (Exchange(TarvexMsg::CMTX_CTRL_STATUS, {}, kConfigStatusLen, status) != S_OK)
            return E_FAIL;
        if (!TakePlatform(GetU32(status, kConfigPlatformOffset)))
            return E_FAIL;
    }
    xml = doc.GetDoc();
    return S_OK;
}

HRESULT CTarvexInterface::Shutdown(int mode)
{
    std::vector<uint8_t> body(4, 0), reply;
    // Each mode sets one byte of the body, and the first two are crossed: mode 0 sets byte 1, mode
    // 1 sets byte 0. An unlisted mode sends four zero bytes.
    switch (mode)
    {
    case 0:
        body[1] = 1;
        break;
    case 1:
        body[0] = 1;
        break;
    case 2:
        body[2] = 1;
        break;
    case 3:
        body[3] = 1;
        break;
    default:
        break;
    }
    return Exchange(TarvexMsg::SYSMSG_CTRL_SHUTDOWN, body, 4, reply);
}
