// Brenmoor's framing of client streams, from any bytes cut in any way:
// - the stream filter passes everything on unchanged (apart from the cainfo answers it holds back),
//   however the bytes are cut;
// - the envelope reader makes progress on every message it takes and hands out only texts that
//   start and end as markup, within its bounds;
// - the command-port framer gives the same documents however the bytes are cut.
#include "Framing.h"
#include "FuzzSupport.h"
#include "SXPMessage.h"

#include "CoreSocket.h"

#include <string>
#include <vector>

namespace
{
void CheckFilter(const char* data, size_t size, uint8_t seed)
{
    CClientStreamFilter filter;
    CChunks chunks(seed);
    std::vector<char> out;
    int dropped = 0;
    bool closed = false;
    for (size_t at = 0; at < size;)
    {
        const size_t n = chunks.Next(size - at);
        const CClientStreamFilter::SResult r = filter.Feed(data + at, n, out);
        dropped += r.dropped;
        closed = closed || r.closeSession;
        at += n;
    }
    Require(out.size() + filter.Held() <= size);
    if (dropped == 0)
    {
        // Nothing held back: what went on is the stream's start, and the rest is still held.
        Require(out.size() + filter.Held() == size);
        Require(std::equal(out.begin(), out.end(), data));
    }
}

void CheckReader(const char* data, size_t size)
{
    constexpr size_t kMaxText = 2048;
    CEnvelopeReader reader(kMaxText);
    reader.Prime(std::vector<char>(data, data + size));
    for (int guard = 0; guard <= static_cast<int>(size); ++guard)
    {
        const size_t before = reader.Held();
        std::string text;
        std::vector<char> attachment;
        const int r = reader.Take(text, &attachment);
        if (r == BN_READ_TIMEOUT)
            return;
        Require(reader.Held() < before || (r != BN_READ_WRONG_ROOT && r <= 0 && reader.Held() == 0));
        if (r > 0)
        {
            Require(static_cast<size_t>(r) == text.size() && text.size() <= kMaxText);
            Require(text.front() == '<' && text.back() == '>');
            Require(attachment.size() <= static_cast<size_t>(CCoreSocket::MAX_ATTACHMENT));
            // Every message taken is a document the session code can read.
            SXPMessage message(text);
            message.IsValid();
        }
        else
            Require(r == BN_READ_WRONG_ROOT || r == BN_READ_BAD_XML || r == BN_READ_BAD_BINARY ||
                    r == BN_READ_TOO_LARGE || r == BN_READ_TOO_DEEP);
    }
    Require(false); // no progress
}

std::vector<std::string> NulDocuments(const char* data, size_t size, uint8_t seed, bool cut)
{
    CNulFramer framer(1 << 20);
    CChunks chunks(seed);
    std::vector<std::string> documents;
    for (size_t at = 0; at < size;)
    {
        const size_t n = cut ? chunks.Next(size - at) : size - at;
        Require(framer.Append(data + at, n));
        at += n;
        std::string document;
        while (framer.Next(document))
        {
            Require(!document.empty() && document.find('\0') == std::string::npos);
            documents.push_back(document);
        }
    }
    return documents;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t seed = bytes[0];
    const char* data = reinterpret_cast<const char*>(bytes + 1);
    --size;
    CheckFilter(data, size, seed);
    CheckReader(data, size);
    Require(NulDocuments(data, size, seed, true) == NulDocuments(data, size, seed, false));
    return 0;
}
