/*
 * Turns one envelope text into a GDR_ result and a filled GetDataResponse. ParseGetDataResponse
 * loads the XML, steps down to the command response and passes it by its type to ParseData or
 * ParseKeys. Numbers go through DecimalWithin with explicit bounds before they are narrowed. Keys
 * are gathered in a local list and handed over only when the whole list has passed, so a refused
 * key answer leaves the output without keys.
 */
#include "DataPipeResponse.h"

#include "common/LogRedact.h"
#include "common/Logger.h"
#include "common/PlainText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int ParseKeys(pugi::xml_node response, const char* text, size_t length, bool caPipe, GetDataResponse& out)
{
    KLOG(LOGX_LEVEL_DEBUG2, " ca info message to CV --> %s",
         RedactForLog(std::string_view(text, length)).c_str());
    if (!caPipe)
    {
        KLOG(kError, "Error, cainfo answer refused: the pipe is not under conditional access");
        return GDR_BAD_KEYS;
    }
    pugi::xml_node cakeys = response.child("cakeys");
    if (!cakeys)
    {
        KLOG(kError, "Error, no cakeys element found ");
        return GDR_BAD_KEYS;
    }
    long long level = 0;
    if (!DecimalWithin(cakeys.attribute("caLevel").value(), 0, 0x7FFFFFFF, level))
    {
        KLOG(kError, "Error, no caLevel attribute found ");
        return GDR_BAD_KEYS;
    }
    std::vector<DataKeyRecord> keys;
    for (pugi::xml_node key = cakeys.child("key"); key; key = key.next_sibling("key"))
    {
        // Tested before the element is read, so a third key refuses the whole answer instead of
        // being dropped.
        if (keys.size() == DP_MAX_KEYS)
        {
            KLOG(kError, "Error, cainfo answer refused: more than %zu keys", DP_MAX_KEYS);
            return GDR_BAD_KEYS;
        }
        const char* seq = key.attribute("seqNum").value();
        const char* alfn = key.attribute("alfnExpiration").value();
        const std::string cw = key.attribute("cw").value();
        const std::string ecm = key.attribute("ecm").value();
        long long seqValue = 0;
        long long alfnValue = 0;
        // pugixml returns an empty string for an absent attribute, so this one test covers both
        // missing and empty ones.
        if (!*seq || !*alfn || cw.empty() || ecm.empty())
        {
            KLOG(kError, "Error, no caLevel attribute found ");
            return GDR_BAD_KEYS;
        }
        DataKeyRecord r;
        // The text limits count digits: 128 for cw and 68 for ecm, that is 64 and 34 decoded
        // bytes. They stand before the decoding so that an oversized text is refused without being
        // decoded. The number range admits both the signed and the unsigned spelling of a 32-bit
        // value.
        if (!DecimalWithin(seq, -0x80000000LL, 0xFFFFFFFFLL, seqValue) ||
            !DecimalWithin(alfn, -0x80000000LL, 0xFFFFFFFFLL, alfnValue) || cw.size() > DP_MAX_CW_DIGITS ||
            ecm.size() > 2 * DP_MAX_ECM_BYTES || !DecodeHexText(cw, r.cw) || !DecodeHexText(ecm, r.ecm))
        {
            KLOG(kError, "Error, cainfo answer refused: key %zu is malformed or too long", keys.size() + 1);
            return GDR_BAD_KEYS;
        }
        // Only the low byte is kept: 257 becomes 1 and -1 becomes 255.
        r.seqNum = static_cast<uint8_t>(seqValue & 0xFF);
        // The conversion is modulo 2^32, so -1 and 4294967295 give the same expiration.
        r.alfnExpiration = static_cast<uint32_t>(alfnValue);
        keys.push_back(std::move(r));
    }
    if (keys.empty())
    {
        KLOG(kError, "Error, cainfo answer refused: no key");
        return GDR_BAD_KEYS;
    }
    out.caLevel = static_cast<int>(level);
    out.keys = std::move(keys);
    return GDR_KEYS;
}

// Stores each field as soon as it passes, so after GDR_FAIL out may be partly filled and only the
// return value counts.
int ParseData(pugi::xml_node response, GetDataResponse& out)
{
    long long offset = 0;
    // The attribute is optional: absent or empty means offset 0, while a present one must be a
    // number from -65535 to 65535.
    if (const char* o = response.attribute("portNumOffset").value(); *o)
    {
        if (!DecimalWithin(o, -65535, 65535, offset))
        {
            KLOG(kError, "unable to get \"portNumOffset\" attribute in<GetData> response");
            return GDR_FAIL;
        }
    }
    out.portNumOffset = static_cast<int>(offset);
    pugi::xml_node binary = response.child("Binary");
    if (!binary)
    {
        KLOG(kError, "missing \"Binary\" element in GetData rsp");
        return GDR_FAIL;
    }
    long long value = 0;
    // Sizes and offsets steer copies: only whole non-negative numbers are taken.
    if (!DecimalWithin(binary.attribute("size").value(), 0, 0x7FFFFFFF, value))
    {
        KLOG(kError, "unable to get \"size\" attribute in<GetData> response");
        return GDR_FAIL;
    }
    out.size = value;
    if (!DecimalWithin(binary.attribute("seqNum").value(), -0x80000000LL, 0x7FFFFFFF, value))
    {
        KLOG(kError, "unable to get \"seqNum\" attribute in<GetData> response");
        return GDR_FAIL;
    }
    out.seqNum = static_cast<int>(value);
    // The sequence number is already stored here, so an empty answer carries it too; the offset
    // attribute is required only when there is content.
    if (out.size == 0)
        return GDR_EMPTY;
    if (!DecimalWithin(binary.attribute("offset").value(), 0, 0x7FFFFFFF, value))
    {
        KLOG(kError, "unable to get \"offset\" attribute in<GetData> response");
        return GDR_FAIL;
    }
    out.offset = value;
    return GDR_DATA;
}
} // namespace

// Clears out first, then decodes pair by pair. An odd count leaves out empty, a bad digit leaves
// the bytes decoded before it, and an empty text succeeds with no bytes.
bool DecodeHexText(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    if (text.size() % 2 != 0)
        return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
    {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For the pair "3f" this is 3 << 4 | 15, which is 63.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

int ParseGetDataResponse(const char* text, size_t length, bool caPipe, GetDataResponse& out)
{
    // Reset first, so that a reused out keeps nothing of an earlier answer.
    out = GetDataResponse{};
    pugi::xml_document doc;
    // load_buffer goes by the length and parses a copy, so text needs no terminator and is still
    // intact for the log lines below.
    if (!doc.load_buffer(text, length, pugi::parse_default, pugi::encoding_utf8))
        return GDR_FAIL;
    // In pugixml a child of a null node is again null, so the one test below catches either
    // element missing.
    pugi::xml_node message = doc.child("Sonavex-Envelope").child("Kestrom-Message");
    if (!message)
        return GDR_FAIL;
    pugi::xml_node response = message.child("content:CommandResponse");
    if (!response)
    {
        // Looked for only when there is no command response; if a message held both, the response
        // would be handled and the close ignored.
        if (message.child("CloseSession"))
            return GDR_CLOSE;
        KLOG(kError, "received un supported message %s",
             RedactForLog(std::string_view(text, length)).c_str());
        return GDR_FAIL;
    }
    const std::string type = response.attribute("type").value();
    if (type == "data")
        return ParseData(response, out);
    if (type == "cainfo")
        return ParseKeys(response, text, length, caPipe, out);
    KLOG(kError, "unable to get \"type\" attribute in<GetData> response");
    return GDR_FAIL;
}
