// The frame link's stream code from any bytes the unit may send: the registration (opening, old
// data flushed, one reply per channel, requests that come in between kept), then requests read to
// their exact sizes and answered, until the unit's bytes end. A real TCP connection on loopback
// carries the bytes, cut into pieces drawn from the input, so that reads see them as a socket
// delivers them; the unit's end then closes, and the link must come back unlinked with its socket
// released, whatever came before.
#include "../../common/TestPorts.h"
#include "FuzzSupport.h"
#include "TarvexLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
int Listener(uint16_t& port)
{
    const int fd = LoopbackListener(4, port);
    if (fd < 0)
        __builtin_trap();
    return fd;
}

// The unit's end: sends the input in pieces, closes its sending side, and takes whatever Corvane
// writes until Corvane closes.
void Unit(int listener, const uint8_t* data, size_t size)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return;
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    CChunks chunks(size ? data[0] : 0);
    size_t at = 0;
    while (at < size)
    {
        const size_t n = chunks.Next(size - at);
        if (::send(fd, data + at, n, MSG_NOSIGNAL) <= 0)
            break;
        at += n;
    }
    ::shutdown(fd, SHUT_WR);
    uint8_t sink[65536];
    for (;;)
    {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1 || ::recv(fd, sink, sizeof(sink), 0) <= 0)
            break;
    }
    ::close(fd);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint16_t port = 0;
    static const int listener = Listener(port);

    TarvexLinkSettings settings;
    settings.tcpPort = port;
    settings.connectTimeoutMs = 2000;
    settings.flushQuietMs = 20;
    settings.flushLimitMs = 200;
    settings.messageTimeoutMs = 50;
    settings.registrationReplyTimeoutMs = 50;
    settings.writeTimeoutMs = 200;
    std::thread unit(Unit, listener, data, size);
    {
        TarvexLink link("127.0.0.1", port, nullptr, settings);
        const std::vector<int> channels = {0, 2};
        link.Connect(channels);
        int answered = 0;
        while (link.IsLinked() && answered < 1000)
        {
            IndicationRequest request;
            uint8_t* payload = nullptr;
            const int rc = link.ReadRequest(request, payload);
            if (rc == TarvexLink::kRequest)
            {
                Require(payload != nullptr);
                link.SendResponse(static_cast<int>(request.reqSize % 64));
                ++answered;
            }
            else if (rc != TarvexLink::kNothing && rc != TarvexLink::kWouldBlock)
                break;
            else if (!link.HasPendingRequest())
            {
                // Nothing whole is left: wait for the unit's close to show.
                pollfd p{link.WaitFd(), POLLIN, 0};
                if (link.WaitFd() < 0 || ::poll(&p, 1, 100) != 1)
                    break;
            }
        }
        link.Close();
        Require(!link.IsLinked());
    }
    unit.join();
    return 0;
}
