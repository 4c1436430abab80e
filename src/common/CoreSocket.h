// TCP socket of the server programs, with the reader of Sonavex-Envelope messages.
//
// Every blocking call also ends when the owner thread's stop event is set. A call that cannot give
// a result throws a plain int: 0 the stop event was set, 1 the peer closed or the socket or the wait
// failed, 2 another wait failure (BlockingWriteEx) or an extra handle was signalled (ReadMulti).
//
// Envelope framing: the text of one element Sonavex-Envelope, then one 0 byte; a message that holds
// a Binary element with size="n" is followed (after that 0 byte) by n attachment bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "Event.h"

class CCoreSocket
{
public:
    static constexpr int BUFFER_SIZE = 131072;
    // Largest attachment ReadXML takes; a larger announced size is refused as -60.
    static constexpr int MAX_ATTACHMENT = 16 * 1024 * 1024;

    // ReadStatus results.
    static constexpr int STATUS_DATA = 0;
    static constexpr int STATUS_TIMEOUT = 1;
    static constexpr int STATUS_STOPPED = 2;
    static constexpr int STATUS_CLOSED = 3;

    // phStopEvent: address of the owner thread's stop event member, read at every blocking call;
    // null (or a null event) for a socket whose waits end only on the socket itself.
    explicit CCoreSocket(const std::unique_ptr<Event>* phStopEvent = nullptr);
    // Does not close the socket: owners call Close or CloseWithLinger.
    virtual ~CCoreSocket();
    CCoreSocket(const CCoreSocket&) = delete;
    CCoreSocket& operator=(const CCoreSocket&) = delete;

    bool Create();
    bool Bind(const sockaddr_in& address);
    bool Listen(int backlog);
    // New connected socket, or -1 on time-out or without a listening socket.
    int Accept(sockaddr_in* address, uint32_t timeoutMs);
    // False on time-out, refusal, or without a socket; LastError() holds the reason.
    bool Connect(const sockaddr_in& address, uint32_t timeoutMs);
    // Bytes read; 0 peer closed before the call; -1 no socket or receive error; -2 the receive after
    // the wait would block; -3 time-out.
    int Read(char* buffer, int size, uint32_t timeoutMs);
    // STATUS_*; *size is set to the bytes read (0 unless STATUS_DATA). Never throws.
    int ReadStatus(char* buffer, int* size, uint32_t timeoutMs);
    // One envelope message: its text (from '<' to the closing '>', not terminated) is copied into
    // buffer and its length returned; its attachment, if any, is then in GetAttachment(). Bytes
    // received beyond the message are kept for the next call. Negative results: -1 no socket,
    // -3 time-out (a partly received message is kept), -4 the wait failed, -50 not well-formed XML,
    // -60 a Binary element without a usable size, -70 message larger than buffer, -90 another root.
    int ReadXML(char* buffer, int bufferSize, uint32_t timeoutMs);
    const std::vector<char>& GetAttachment() const { return m_attachment; }
    int Receive(char* buffer, int size);
    int ReadMulti(char* buffer, int size, Event* const* handles, int count);
    // Reads up to and including a 0 byte, at most limit bytes; ends early when the peer closes.
    int ReadString(char* buffer, int limit);
    void WaitForClose();
    // A peer that takes nothing for this long is gone: no write waits on it for ever.
    static constexpr uint32_t WRITE_TIMEOUT_MS = 20000;
    // True only when every byte was sent within timeoutMs; a partial send is continued. On a
    // time-out LastError() is ETIMEDOUT and the bytes already sent stay sent, so the caller must
    // drop the connection.
    bool BlockingWrite(const void* data, int length, uint32_t timeoutMs = WRITE_TIMEOUT_MS);
    bool BlockingWriteEx(const void* data, int length, uint32_t timeoutMs = WRITE_TIMEOUT_MS);
    int SetKeepAlive();
    int CloseWithLinger(int seconds);
    int Close();

    // errno of the last failing socket operation.
    int LastError() const { return m_nLastError; }
    // Bytes of the next message(s) already received and held for the next ReadXML.
    int LeftOver() const { return m_nLeftOver; }

    int m_socket = -1;

private:
    enum class WaitResult
    {
        Stop,
        Socket,
        Extra,
        Timeout,
        Failed
    };
    WaitResult Wait(short events, uint64_t deadline, Event* const* extra = nullptr, int extraCount = 0);
    Event* StopEvent() const;
    void MakeNonBlocking();
    int ReadWaiting(char* buffer, int size, uint64_t deadline, Event* const* handles, int count);

    // Envelope reader steps.
    static constexpr int NEED_MORE = 1;
    int TakeMessage(char* buffer, int bufferSize, int* length);
    void Consume(int count);
    void ClearBuffer();

    std::vector<char> m_buffer;
    int m_nLeftOver = 0;
    std::vector<char> m_attachment;
    const std::unique_ptr<Event>* m_phStopEvent;
    int m_nLastError = 0;
};
