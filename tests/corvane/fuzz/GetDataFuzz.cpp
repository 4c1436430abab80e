// The broker's answers to GetData, from any text: the kind found fits what the answer says, sizes
// and offsets that steer copies are never negative, keys come only on a pipe under conditional
// access and stay within what a frame header can carry, and their hex texts decode exactly.
#include "DataPipeResponse.h"
#include "FuzzSupport.h"

#include <cctype>
#include <string>

namespace
{
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (uint8_t b : bytes)
    {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool caPipe = data[0] & 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    GetDataResponse out;
    const int r = ParseGetDataResponse(text, size - 1, caPipe, out);
    Require(r >= GDR_FAIL && r <= GDR_CLOSE);
    switch (r)
    {
    case GDR_DATA:
        Require(out.size > 0 && out.offset >= 0 && out.keys.empty());
        break;
    case GDR_EMPTY:
        Require(out.size == 0 && out.keys.empty());
        break;
    case GDR_KEYS:
        Require(caPipe && !out.keys.empty() && out.keys.size() <= DP_MAX_KEYS && out.caLevel >= 0);
        for (const DataKeyRecord& k : out.keys)
        {
            Require(k.ecm.size() <= DP_MAX_ECM_BYTES && k.cw.size() * 2 <= DP_MAX_CW_DIGITS);
            Require(!k.ecm.empty() && !k.cw.empty());
            std::vector<uint8_t> back;
            Require(DecodeHexText(Hex(k.ecm), back) && back == k.ecm);
        }
        break;
    default:
        Require(out.keys.empty());
        break;
    }
    // Hex text: decodes exactly when every character is a digit and their count is even.
    std::vector<uint8_t> bytes;
    const std::string hex(text, size - 1);
    bool digitsOnly = hex.size() % 2 == 0;
    for (char c : hex)
        digitsOnly = digitsOnly && std::isxdigit(static_cast<unsigned char>(c));
    Require(DecodeHexText(hex, bytes) == digitsOnly);
    if (digitsOnly)
        Require(bytes.size() * 2 == hex.size());
    return 0;
}
