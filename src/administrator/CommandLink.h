// One connection on the command port: bare XML messages each ended by a NUL byte. Reads are a
// stream (a message split over reads is joined, several in one read are taken one by one);
// writes of whole messages are serialised, since two threads write on the same link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class Event;

class CCommandLink
{
public:
    static constexpr size_t kDefaultMaxMessage = 1 << 20;

    enum ReadResult
    {
        READ_MESSAGE,
        READ_TIMEOUT,
        READ_STOPPED,
        READ_CLOSED,  // peer closed, socket error, or no socket
        READ_TOO_LONG // a message over the bound was skipped
    };

    // name: how log lines call the peer ("CV", "BN", "AdminClient").
    explicit CCommandLink(std::string name, size_t maxMessage = kDefaultMaxMessage);
    ~CCommandLink();
    CCommandLink(const CCommandLink&) = delete;
    CCommandLink& operator=(const CCommandLink&) = delete;

    // Takes over a connected socket (closing the previous one) with bytes already read from it.
    void Attach(int fd, std::string pending = std::string());
    void Close();
    // Gives up the socket (the caller owns it now) and the bytes read beyond the last message.
    int Detach(std::string& pending);
    bool IsOpen() const;
    // The descriptor to wait on; -1 without a socket. Only the reading thread may use it.
    int Fd() const { return m_fd; }
    // True when a whole message is already buffered.
    bool HasMessage() const;

    // The text and its NUL in one go; false without a socket or when the send fails. A message the
    // peer does not take within the write limit as a whole fails; when part of it went out, the
    // link is shut down, since the peer could no longer tell where the next message starts.
    bool Write(const std::string& text);
    void SetWriteLimitMs(uint32_t ms) { m_writeLimitMs = ms; }
    // Next message without its NUL. timeoutMs 0xFFFFFFFF waits without limit; stop may be null.
    ReadResult Read(std::string& message, uint32_t timeoutMs, Event* stop);

    const std::string& Name() const { return m_name; }

private:
    bool TakeMessage(std::string& message);

    std::string m_name;
    size_t m_maxMessage;
    mutable std::mutex m_writeLock; // also guards m_fd against a replacement during a write
    int m_fd = -1;
    std::string m_buffer;
    bool m_bSkipping = false; // inside a message over the bound, until its NUL
    uint32_t m_writeLimitMs = 5000;
};
