// Whole messages out of a TCP byte stream, however it was split or joined: Sonavex-Envelope
// messages from clients (text, 0 byte, optional attachment) and the NUL-ended bare documents of
// Administrator's command port. Bytes behind a message stay for the next one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Event.h"
#include "XmlText.h"

// Results of the blocking reads below besides a message length (> 0).
constexpr int BN_READ_CLOSED = 0;
constexpr int BN_READ_ERROR = -1;
constexpr int BN_READ_TIMEOUT = -3;
constexpr int BN_READ_STOPPED = -4;
constexpr int BN_READ_BAD_XML = -50;
constexpr int BN_READ_BAD_BINARY = -60;
constexpr int BN_READ_TOO_LARGE = -70;
constexpr int BN_READ_TOO_DEEP = -80;
constexpr int BN_READ_WRONG_ROOT = -90;

struct SWaitItem
{
    int fd = -1;            // readable (or closed) socket
    Event* event = nullptr; // or a signalled event, which the wait takes
};

// Index of the first ready item (lowest index wins), Event::WAIT_TIMEOUT_RESULT or
// Event::WAIT_FAILED_RESULT.
int WaitAnyItem(const SWaitItem* items, int count, uint32_t timeoutMs);

class CEnvelopeReader
{
public:
    // maxAttachment: the largest attachment taken; a message announcing more is refused.
    explicit CEnvelopeReader(size_t maxText = 65536, int maxAttachment = -1)
        : m_maxText(maxText), m_maxAttachment(maxAttachment)
    {
    }

    // Bytes received before this reader took over the connection.
    void Prime(const std::vector<char>& bytes)
    {
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    }

    // One whole envelope message from fd into text (attachment into attachment), waiting until the
    // deadline (DeadlineAfter) or the stop event. Its length, or a BN_READ_* result.
    int Read(int fd, Event* stop, uint64_t deadline, std::string& text,
             std::vector<char>* attachment = nullptr);
    // A message already held, without reading. Each byte is looked at a bounded number of times
    // however the stream is cut: a message is parsed only once its text is whole. A text longer than
    // maxText or nested deeper than XML_MAX_DEPTH is refused as soon as that shows, once, and the
    // rest of it up to its 0 byte is dropped as it comes. A whole text that is not a message
    // (BN_READ_BAD_XML) is given in text and dropped up to its 0 byte.
    int Take(std::string& text, std::vector<char>* attachment);

    // The bytes received beyond the messages taken so far.
    std::vector<char> TakeRest();
    size_t Held() const { return m_buffer.size(); }

private:
    void NextMessage();
    // Drops the refused message: up to its 0 byte, or all held and what comes until that byte.
    void Refuse();

    size_t m_maxText;
    int m_maxAttachment; // -1: the socket layer's bound
    std::vector<char> m_buffer;
    size_t m_nulScanned = 0; // bytes of the first message searched for its 0 byte
    size_t m_fed = 0;        // bytes of the first message's text given to m_nesting
    CXmlNesting m_nesting;
    bool m_waitNul = false;  // the text is whole only with its 0 byte (it announces an attachment)
    size_t m_need = 0;       // the whole message's size, once known and not all here
    bool m_skipping = false; // inside a refused message, until its 0 byte
};

// Passes a client's byte stream on to Corvane unchanged, message by message: the text of each
// message is held until it is whole (attachments stream through), so that a client's cainfo answer
// can be held back (only the broker makes those) and a CloseSession is seen however the stream
// was cut. Bytes that do not frame as a message are passed on as they are, for Corvane to judge.
class CClientStreamFilter
{
public:
    struct SResult
    {
        bool closeSession = false;
        int dropped = 0;  // cainfo messages held back
        int messages = 0; // messages (or unframed pieces) passed on
        int answers = 0;  // of them, enveloped messages other than CloseSession: answers to requests
    };
    SResult Feed(const char* data, size_t size, std::vector<char>& out);
    size_t Held() const { return m_text.size(); }
    // Attachment bytes of the message under way still to pass on (0 between messages).
    uint64_t AttachmentLeft() const { return m_dropAttachment ? 0 : m_skip; }
    // The connection the bytes go to is replaced: what is left of a message whose beginning
    // went to the old one is dropped, so that the new one starts at a message boundary.
    // The bytes still to drop (0 when no message was cut).
    uint64_t BreakOff();

private:
    std::vector<char> m_text;
    uint64_t m_skip = 0; // attachment bytes still to come
    bool m_dropAttachment = false;
    // A message taken whole before its 0 byte: the 0 byte, when it comes, goes the same way.
    bool m_nulPending = false;
    bool m_dropNul = false;
};

// NUL-ended documents of the command port.
class CNulFramer
{
public:
    explicit CNulFramer(size_t maxMessage = 1 << 20) : m_max(maxMessage) {}
    // False when a message grows past the limit (the held bytes are dropped then).
    bool Append(const char* data, size_t size);
    // The next whole document (blank leading bytes skipped); false when none is complete.
    bool Next(std::string& document);
    size_t Held() const { return m_buffer.size(); }

private:
    size_t m_max;
    std::string m_buffer;
};
