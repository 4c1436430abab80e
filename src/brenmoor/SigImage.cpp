/*
 * Turns the database's audio and data service lists, and incoming key, level and processing
 * updates, into one flat byte image. Each record in m_records holds a service's last known fields
 * beside its encoded bytes; BuildList refreshes the fields and encodes them, and AssembleImage
 * joins the bytes in map order. Key updates need no query: they rewrite a record's tail from
 * caPosition on. The change tracking number sits at a fixed offset in the bytes, so it can be
 * raised after encoding. Changed bytes reach the image only through AssembleImage.
 */
#include "SigImage.h"

#include "Logger.h"
#include "MarkupSTL.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t kWarning = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;
constexpr size_t kEmptyEcmPad = 32;

// Low byte first; bits above the sixteenth are dropped. 300 (0x012C) is written as 2C 01.
void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A character that is no hex digit counts as 0, so malformed text gives zero bits, not an error.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
}

// Two digits make one byte, high half first, and an odd last digit is dropped. Text of fewer than
// two digits is written as 32 zero bytes.
void PutEcm(std::vector<uint8_t>& b, const std::string& ecm)
{
    const size_t e = ecm.size() / 2;
    for (size_t i = 0; i < e; ++i)
        b.push_back(static_cast<uint8_t>(HexValue(ecm[2 * i]) << 4 | HexValue(ecm[2 * i + 1])));
    if (e == 0)
        b.insert(b.end(), kEmptyEcmPad, 0);
}

void PutCurrentKey(std::vector<uint8_t>& b, const SigKeySlot& k)
{
    const size_t e = k.ecm.size() / 2;
    b.push_back(0x62);
    // The length byte counts itself and what follows, but not the leading tag. A 16-byte ECM gives
    // 27: the length byte, the fixed byte, 8 for the two ALFNs, 1 for the sequence number and 16
    // for the ECM.
    b.push_back(static_cast<uint8_t>(e + 11));
    b.push_back(0x03);
    // Only the low 21 bits are kept, so -1 is written as 0x1FFFFF.
    Put32(b, static_cast<uint32_t>(k.startAlfn) & 0x1FFFFF);
    Put32(b, static_cast<uint32_t>(k.stopAlfn) & 0x1FFFFF);
    b.push_back(k.seqNum);
    PutEcm(b, k.ecm);
}

void PutNextKey(std::vector<uint8_t>& b, const SigKeySlot& k)
{
    const size_t e = k.ecm.size() / 2;
    b.push_back(0x62);
    // Four less than for the current key, because no start ALFN is written.
    b.push_back(static_cast<uint8_t>(e + 7));
    b.push_back(0x02);
    Put32(b, static_cast<uint32_t>(k.stopAlfn) & 0x1FFFFF);
    b.push_back(k.seqNum);
    PutEcm(b, k.ecm);
}

void PutName(std::vector<uint8_t>& b, const std::string& name)
{
    // At most 16 bytes go out. "News" becomes 69 06 00 and its four letters, the 6 counting the
    // length byte, the zero and the text.
    const size_t n = name.size() < 16 ? name.size() : 16;
    b.push_back(0x69);
    b.push_back(static_cast<uint8_t>(n + 2));
    b.push_back(0x00);
    b.insert(b.end(), name.begin(), name.begin() + static_cast<long>(n));
}

void PutNoAccess(std::vector<uint8_t>& b, const std::string& text)
{
    const size_t n = text.size() < 60 ? text.size() : 60;
    b.push_back(0x63);
    b.push_back(static_cast<uint8_t>(n + 3));
    b.push_back(0x00);
    b.push_back(0x00);
    b.insert(b.end(), text.begin(), text.begin() + static_cast<long>(n));
}

// The parse must stop at the terminator, so "1x" fails while a sign or leading blanks pass. Empty
// text also stops there and needs its own test.
bool IsDecimal(const std::string& text)
{
    char* end = nullptr;
    std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end && *end == 0;
}

SigKeySlot SlotOf(const CaKeyRecord& k)
{
    SigKeySlot s;
    s.startAlfn = k.startAlfn;
    s.stopAlfn = k.stopAlfn;
    s.seqNum = static_cast<uint8_t>(k.seqNum);
    // 127 digits make 63 whole bytes, which keeps the length byte of a key part at 74 or less.
    s.ecm = FieldText(k.ecm).substr(0, 127);
    return s;
}
} // namespace

// The number wraps from 255 to 0. It is patched into bytes that already hold the record's header;
// a record not yet encoded changes only its field. A failed store is logged and the raised number
// stays in memory, to be sent again by StoreChangeTrackNums.
void CSigImage::BumpChangeTrackNum(SigServiceRecord& r)
{
    ++r.changeTrackNum;
    if (r.bytes.size() > 3)
        r.bytes[3] = r.changeTrackNum;
    if (m_source.UpdateChangeTrackNum(r.serviceId, r.changeTrackNum) != 0)
        KLOG(kWarning, "unable to update change tracking number %d for serviceID: %d", r.changeTrackNum,
             r.serviceId);
}

// Appends at the end, so a caller replacing keys must first cut the bytes back to caPosition.
void CSigImage::WriteKeyDescriptors(SigServiceRecord& r)
{
    PutCurrentKey(r.bytes, r.current);
    PutNextKey(r.bytes, r.next);
}

// Encodes the services of one list, or just the target's when target is not 0. True means that the
// list could be read, even if no service matched; targetFound and written tell the caller what was
// met. The image itself is left to BuildSig.
bool CSigImage::BuildList(const char* statement, bool audio, int32_t target, bool& targetFound, int& written)
{
    std::string text;
    const int q = m_source.Query(statement, text);
    if (q == ISigSource::QUERY_FAILED)
    {
        KLOG(kError, audio ? "EXEC pr_sig_audio failed" : "EXEC pr_sig_data failed");
        return false;
    }
    if (q != ISigSource::QUERY_OK)
    {
        KLOG(kError, audio ? "Error, write Data Records failed" : "Error, Data Record Output Failed");
        return false;
    }
    KLOG(LOGX_LEVEL_DEBUG3, audio ? "Audio XML from DB --> %s" : "Data XML from DB --> %s", text.c_str());
    CMarkupSTL xml;
    xml.SetDoc(text);
    if (!xml.FindElem("ROOT"))
    {
        KLOG(kError, "Error, No ROOT Element");
        return false;
    }
    xml.IntoElem();
    if (!xml.FindElem("Services"))
    {
        if (audio)
            KLOG(kError, "Error, No Services Element");
        return false;
    }
    xml.IntoElem();
    // The skips below come before IntoElem, so the search stays among the Service siblings. A pass
    // that goes in must reach OutOfElem for the same reason.
    while (xml.FindElem("Service"))
    {
        bool changed = false;
        const std::string idText = xml.GetAttrib("id");
        if (idText.empty())
        {
            KLOG(kError, "unable to get serviceId info");
            continue;
        }
        const int32_t id = static_cast<int32_t>(std::strtol(idText.c_str(), nullptr, 10));
        if (target != 0)
        {
            if (id != target)
                continue;
            targetFound = true;
        }
        const std::string name = xml.GetAttrib("name");
        if (name.empty())
            KLOG(kError,
                 audio ? "unable to get service name for service Id:%d"
                       : "unable to get service name info for ID: %d",
                 id);
        const std::string ctnText = xml.GetAttrib("changeTrackNum");
        if (ctnText.empty())
            KLOG(kError, "unable to get schangeTrackNum info for ID: %d", id);

        // The record may already exist from a key or processing update that came before its first
        // build; its key slots and flag are then kept and encoded here.
        auto [it, inserted] = m_records.try_emplace(id);
        SigServiceRecord& r = it->second;
        if (inserted)
            r.serviceId = id;
        r.stale = false;
        r.bytes.clear();
        r.audio = audio;
        // The database supplies the number only until the first build. After that the one in
        // memory counts, since BumpChangeTrackNum may have raised it without the store succeeding.
        if (!r.built)
            r.changeTrackNum = static_cast<uint8_t>(std::strtol(ctnText.c_str(), nullptr, 10));
        // The name is cut before comparing, or a longer one would look changed at every build. An
        // empty name never replaces a known one, but the first pass accepts it.
        if ((!name.empty() && name.substr(0, 17) != r.name) || !r.haveName)
        {
            r.name = name.substr(0, 17);
            r.haveName = true;
            changed = true;
        }

        xml.IntoElem();
        // Points into r.name, so the name must not be assigned again while this pass still logs
        // with it.
        const char* cname = r.name.c_str();
        // A missing or empty element leaves the field at its last value, and only a different
        // value marks the record as changed. The calls follow the order of the elements, since
        // FindElem searches onward from the current one.
        auto readInt = [&](const char* elem, int32_t& field, const char* missing)
        {
            if (!xml.FindElem(elem))
                return;
            const std::string v = xml.GetData();
            if (v.empty())
            {
                KLOG(kError, missing, id, cname);
                return;
            }
            const int32_t n = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
            if (n != field)
            {
                field = n;
                changed = true;
            }
        };
        readInt("genre", r.genre, "unable to get genre info for ID: %d name:%s ");
        if (audio)
            readInt("audioProgID", r.progIdOrRlsPort, "unable to get audioProgID info for ID: %d name:%s ");
        else
        {
            if (xml.FindElem("mimeHash"))
            {
                const std::string v = xml.GetData();
                if (v.empty())
                    KLOG(kError, "unable to get mimeHash info for ID: %d name:%s ", id, cname);
                else
                {
                    // The text is hexadecimal: "1F" is read as 31.
                    const uint32_t h = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
                    if (h != r.mimeHash)
                    {
                        r.mimeHash = h;
                        changed = true;
                    }
                }
            }
            readInt("rlsPort", r.progIdOrRlsPort, "unable to get rlsPort info for ID: %d name:%s ");
        }
        if (xml.FindElem("caLevelId"))
        {
            const std::string v = xml.GetData();
            if (v.empty())
                KLOG(kError, "unable to get caLevelId info for ID: %d name:%s ", id, cname);
            else
            {
                const int32_t level = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
                // Only -1, 0 and 1 are accepted; with anything else the record keeps its former
                // level.
                if (!IsDecimal(v) || level < -1 || level > 1)
                    KLOG(kError, "invalid caLevelId:%d for ID: %d name:%s ", level, id, cname);
                else
                    r.caLevel = level;
            }
        }

        std::vector<uint8_t>& b = r.bytes;
        // The header takes four bytes: one for the kind, two for the id, and the number at index
        // 3, where BumpChangeTrackNum patches it.
        b.push_back(audio ? 0x40 : 0x41);
        Put16(b, static_cast<uint32_t>(id));
        b.push_back(r.changeTrackNum);
        PutName(b, r.name);
        if (audio)
        {
            b.push_back(0x66);
            b.push_back(12);
            b.push_back(0x00);
            b.push_back(static_cast<uint8_t>(r.progIdOrRlsPort));
            Put16(b, static_cast<uint32_t>(r.genre));
            b.push_back(r.procFlag);
            b.push_back(0x00);
            b.push_back(0x00);
            Put32(b, 0);
        }
        else
        {
            b.push_back(0x67);
            b.push_back(13);
            b.push_back(0x00);
            Put16(b, static_cast<uint32_t>(r.progIdOrRlsPort));
            Put16(b, static_cast<uint32_t>(r.genre));
            b.push_back(r.procFlag);
            b.push_back(0x00);
            b.push_back(0x00);
            Put32(b, r.mimeHash);
        }
        r.caPosition = -1;
        if (r.caLevel != -1)
        {
            if (xml.FindElem("caNoAccessMessage"))
            {
                const std::string v = xml.GetData();
                if (v.empty())
                    KLOG(kError, "unable to get caNoAccessMessage info for ID: %d name:%s ", id, cname);
                else if (v.substr(0, 60) != r.noAccessMessage)
                {
                    r.noAccessMessage = v.substr(0, 60);
                    changed = true;
                }
            }
            PutNoAccess(b, r.noAccessMessage);
            // Marks where the keys begin, behind the no-access message, so that ApplyKeyInfo can
            // cut the record here and append new ones.
            r.caPosition = static_cast<int>(b.size());
            if (audio)
                WriteKeyDescriptors(r);
            else
            {
                b.push_back(0x03);
                b.push_back(0x01);
            }
        }
        xml.OutOfElem();

        // A first build sets fields too but keeps the database's number; only a change to a record
        // built before raises it. This runs after encoding, so the new number is patched into the
        // bytes.
        if (changed && r.built)
        {
            BumpChangeTrackNum(r);
            KLOG(LOGX_LEVEL_DEBUG1, "sequence number changed for ID: %d name:%s seq:%d", id, cname,
                 r.changeTrackNum);
        }
        r.built = true;
        ++written;
    }
    return true;
}

// A full build marks every record stale and the lists clear the mark on the services they name. If
// a list fails, the return comes before the erase and the assembly, so the image keeps its last
// content.
bool CSigImage::BuildSig(int32_t target)
{
    if (target == 0)
        for (auto& [id, r] : m_records)
            r.stale = true;
    bool targetFound = false;
    int written = 0;
    if (!BuildList("EXEC pr_sig_audio", true, target, targetFound, written))
        return false;
    // A target met in the audio list needs no data query.
    if (target != 0 && targetFound)
    {
        AssembleImage();
        return true;
    }
    if (!BuildList("EXEC pr_sig_data", false, target, targetFound, written))
        return false;
    // Waits for both lists, since a service missing from one may be in the other. Records made by
    // early key or processing updates go too if a full build does not meet them.
    for (auto it = m_records.begin(); it != m_records.end();)
        it = it->second.stale ? m_records.erase(it) : std::next(it);
    // With nothing written, an image that had content is still assembled again, so that removed
    // services disappear from it.
    if (written > 0 || m_length > 0)
    {
        AssembleImage();
        return true;
    }
    return false;
}

void CSigImage::FullBuildAtStart()
{
    // An image from an earlier build is left alone. The single byte makes m_length 1, and the next
    // successful build replaces it.
    if (!BuildSig(0) && m_length == 0)
    {
        m_image[0] = 0xF8;
        m_length = 1;
    }
}

void CSigImage::AssembleImage()
{
    m_length = 0;
    // A record too long for the remaining space is passed over without ending the loop, so a
    // shorter one after it can still fit. m_length never exceeds CAPACITY, so the subtraction
    // cannot wrap.
    for (const auto& [id, r] : m_records)
    {
        // Records that would run past the buffer are left out rather than written beyond it.
        if (r.bytes.size() > CAPACITY - m_length)
        {
            KLOG(kError, "SIG image full: service %d (%d bytes) left out", id,
                 static_cast<int>(r.bytes.size()));
            continue;
        }
        if (!r.bytes.empty())
            std::memcpy(m_image.data() + m_length, r.bytes.data(), r.bytes.size());
        m_length += r.bytes.size();
    }
}

// The first record names the service for the whole payload. Two records replace both slots; a
// single one is the new next key, and the former next key becomes current.
void CSigImage::ApplyKeyInfo(const CAKeyInfoPayload& info)
{
    if (info.count < 1)
        return;
    const CaKeyRecord& k1 = info.records[0];
    auto [it, inserted] = m_records.try_emplace(k1.serviceId);
    SigServiceRecord& r = it->second;
    if (inserted)
    {
        r.serviceId = k1.serviceId;
        r.caLevel = k1.caLevel;
    }
    if (info.count >= 2)
    {
        r.current = SlotOf(info.records[0]);
        r.next = SlotOf(info.records[1]);
    }
    else
    {
        r.current = r.next;
        r.next = SlotOf(k1);
    }
    if (inserted)
        return;
    // A record written without a CA part has nowhere to take the keys: they wait in the slots
    // until a build gives it one.
    if (r.caPosition < 0 || static_cast<size_t>(r.caPosition) > r.bytes.size())
        return;
    if (r.audio)
    {
        // The cut comes first, because the descriptors are appended. It leaves the header in place
        // for the number to be patched.
        r.bytes.resize(static_cast<size_t>(r.caPosition));
        BumpChangeTrackNum(r);
        WriteKeyDescriptors(r);
        AssembleImage();
    }
    else if (k1.caLevel != r.caLevel)
    {
        // Data records carry no keys in their bytes, so only a changed level gets here. The same
        // two closing bytes are written again behind the raised number.
        r.bytes.resize(static_cast<size_t>(r.caPosition));
        BumpChangeTrackNum(r);
        r.caLevel = k1.caLevel;
        r.bytes.push_back(0x03);
        r.bytes.push_back(0x01);
        AssembleImage();
    }
}

void CSigImage::ApplyCaLevel(const CALevelPayload& level)
{
    auto it = m_records.find(level.serviceId);
    if (it == m_records.end())
        return;
    // Set before the rebuild, because caLevel decides whether the record gets a CA part. A valid
    // caLevelId in the answer replaces it.
    it->second.caLevel = level.caLevel;
    BuildSig(level.serviceId);
}

void CSigImage::ApplyProcInfo(const ServProcInfoPayload& info)
{
    auto [it, inserted] = m_records.try_emplace(info.serviceId);
    if (inserted)
        it->second.serviceId = info.serviceId;
    // Only the field changes here; the flag enters the bytes when BuildList next encodes the
    // record.
    it->second.procFlag = info.processing;
}

// A failed store is logged and the remaining records are still tried.
void CSigImage::StoreChangeTrackNums()
{
    for (const auto& [id, r] : m_records)
        if (m_source.UpdateChangeTrackNum(id, r.changeTrackNum) != 0)
            KLOG(kWarning, "unable to update change tracking number %d for serviceID: %d", r.changeTrackNum,
                 id);
}
