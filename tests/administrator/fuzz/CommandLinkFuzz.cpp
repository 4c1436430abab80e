// The command port's framing and introductions from any bytes: the command link gives the same
// messages however the bytes are cut on the wire (those over the bound refused, none lost or
// merged), and an introduction names a peer only with the exact element and client type.
#include "AdminListenerThread.h"
#include "CommandLink.h"
#include "FuzzSupport.h"

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t kMax = 64;

// What the link must give: each NUL-ended piece, or a refusal for one over the bound.
std::vector<std::string> Expected(const std::string& bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;)
    {
        const size_t nul = bytes.find('\0', at);
        if (nul == std::string::npos)
        {
            if (bytes.size() - at > kMax)
                out.push_back("<too long>");
            return out;
        }
        out.push_back(nul - at <= kMax ? bytes.substr(at, nul - at) : "<too long>");
        at = nul + 1;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    int pair[2];
    Require(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    CCommandLink link("fuzz", kMax);
    link.Attach(pair[0]);
    CChunks chunks(data[0]);
    std::vector<std::string> got;
    auto drain = [&]
    {
        for (;;)
        {
            std::string message;
            const CCommandLink::ReadResult r = link.Read(message, 0, nullptr);
            if (r == CCommandLink::READ_MESSAGE)
                got.push_back(message);
            else if (r == CCommandLink::READ_TOO_LONG)
                got.push_back("<too long>"); // once per message over the bound, however it arrived
            else
                return r;
        }
    };
    for (size_t at = 0; at < bytes.size();)
    {
        const size_t n = chunks.Next(bytes.size() - at);
        Require(::send(pair[1], bytes.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
        at += n;
        Require(drain() == CCommandLink::READ_TIMEOUT);
    }
    ::close(pair[1]);
    Require(drain() == CCommandLink::READ_CLOSED);
    Require(got == Expected(bytes));

    // Introductions: a peer only for the exact root and one of the three client types.
    std::string clientType;
    const auto peer = CAdminListenerThread::ParseIntroduction(bytes.substr(0, bytes.find('\0')), clientType);
    const CAdminListenerThread::EPeer byType = clientType == "CV"   ? CAdminListenerThread::PEER_CV
                                               : clientType == "BN" ? CAdminListenerThread::PEER_BN
                                               : clientType == "AdminClient"
                                                   ? CAdminListenerThread::PEER_ADMIN_CLIENT
                                                   : CAdminListenerThread::PEER_NONE;
    Require(peer == byType);
    if (peer != CAdminListenerThread::PEER_NONE)
    {
        // The same client type in a plain introduction names the same peer.
        std::string again;
        Require(CAdminListenerThread::ParseIntroduction("<AdminConnReq clientType=\"" + clientType + "\"/>",
                                                        again) == peer &&
                again == clientType);
    }
    return 0;
}
