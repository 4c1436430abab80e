// Connections accepted but not yet introduced: each has a deadline for its first message (by
// default the text up to its NUL byte, within a size bound), and all of them wait together, so a
// peer that connects and sends nothing costs the others nothing. Beyond a cap the oldest waiting
// connection is dropped, so renewing idle connections cannot crowd out a peer that speaks at once;
// the same happens when the process runs out of descriptors.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class Event;

class CPendingConnections
{
public:
    enum EEnd
    {
        END_MESSAGE,  // text holds the first message, rest what followed it
        END_TIMEOUT,  // nothing whole within the deadline
        END_TOO_LONG, // no NUL byte within the size bound
        END_CLOSED,   // the peer closed or the connection failed first
        END_EVICTED,  // dropped for a newer connection over the cap
        END_REFUSED,  // the accept filter refused the peer
    };
    struct SEnded
    {
        int fd = -1; // the caller's to close or keep, except for END_CLOSED/END_EVICTED/END_REFUSED (-1)
        // END_CLOSED/END_EVICTED: the number the closed connection had (it may be in use again).
        int closedFd = -1;
        EEnd end = END_MESSAGE;
        sockaddr_in peer{};
        std::string text;
        std::string rest;
    };
    // Asked for each new connection; false refuses (and closes) it before anything is read.
    using Filter = bool (*)(int fd, const sockaddr_in& peer, void* context);
    // Where the first message ends in the bytes received so far: consumed 0 while it is not whole,
    // else the bytes it takes, of which the first textLength are its text.
    struct SFrame
    {
        size_t textLength = 0;
        size_t consumed = 0;
    };
    using Framer = SFrame (*)(const std::string& bytes);
    // The default: the text up to the first NUL byte.
    static SFrame NulFramer(const std::string& bytes);
    // Connections taken off the listening socket in one Poll at most, so that a burst of new ones
    // cannot keep the waiting ones from being read.
    static constexpr int kAcceptBurst = 64;

    CPendingConnections(size_t maxMessage, uint32_t waitMs, size_t maxPending);
    ~CPendingConnections();
    CPendingConnections(const CPendingConnections&) = delete;
    CPendingConnections& operator=(const CPendingConnections&) = delete;

    void SetFilter(Filter filter, void* context)
    {
        m_filter = filter;
        m_context = context;
    }
    void SetFramer(Framer framer) { m_framer = framer ? framer : &NulFramer; }

    enum EPoll
    {
        POLL_OK,
        POLL_STOPPED,
        POLL_FAILED, // the listening socket failed
    };
    // Waits up to waitMs (or until something ends) for new connections on listenFd and for the first
    // messages of those waiting; appends what ended. Ends at once when stop is set.
    EPoll Poll(int listenFd, Event* stop, uint32_t waitMs, std::vector<SEnded>& ended);

    // Sends a last answer on fd, lets the peer's unread bytes drain for up to drainMs, then closes:
    // closing with unread bytes would reset the connection and could overtake the answer.
    void Retire(int fd, const std::string& answer, uint32_t drainMs);

    // Drops the connection fd if it still waits for its first message (reset, reported as
    // END_EVICTED); false when it is not waiting.
    bool Evict(int fd, std::vector<SEnded>& ended);

    size_t Waiting() const { return m_pending.size(); }
    // Closes everything still waiting or draining.
    void CloseAll();

private:
    struct SPending
    {
        int fd;
        uint64_t deadline;
        sockaddr_in peer;
        std::string bytes;
        bool retiring;
    };
    // False when nothing more can be accepted now.
    bool AcceptOne(int listenFd, std::vector<SEnded>& ended);
    void EvictOldest(std::vector<SEnded>& ended);
    // True when the connection is done with (ended or closed).
    bool ReadOne(SPending& p, std::vector<SEnded>& ended);

    size_t m_maxMessage;
    uint32_t m_waitMs;
    size_t m_maxPending;
    Filter m_filter = nullptr;
    void* m_context = nullptr;
    Framer m_framer = &NulFramer;
    uint64_t m_acceptPausedUntil = 0; // out of descriptors with nothing to drop: retried then
    std::vector<SPending> m_pending;
};
