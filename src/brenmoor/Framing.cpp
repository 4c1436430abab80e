/*
 * Cuts byte streams into whole messages. CEnvelopeReader::Read loops between Take, which frames
 * what is already held, and WaitAnyItem plus recv, which add more bytes. Offsets such as
 * m_nulScanned and m_fed count from the front of m_buffer, so taking or dropping a message also
 * goes through NextMessage. CClientStreamFilter instead keeps only message texts and lets
 * attachments run through by count. CNulFramer is the plain case, where Append collects and Next
 * is called until it returns false.
 */
#include "Framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "CoreSocket.h"
#include "PlainText.h"
#include "SXPMessage.h"
#include "SonavexEnvelope.h"
#include "Tick.h"

// Polls sockets and events together and returns the first ready index, so callers put the item
// that must win, such as a stop event, in front. Hang-up and error also count as ready: the
// caller's recv then finds out what happened. An invalid descriptor fails the wait.
int WaitAnyItem(const SWaitItem* items, int count, uint32_t timeoutMs)
{
    // Fixed once, so that an interrupted poll or an event lost to another waiter does not start
    // the timeout afresh.
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (;;)
    {
        for (int i = 0; i < count; ++i)
        {
            const int fd = items[i].event ? items[i].event->Fd() : items[i].fd;
            fds[i] = pollfd{fd, POLLIN, 0};
        }
        const int n = poll(fds.data(), fds.size(), PollTimeout(deadline));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return Event::WAIT_FAILED_RESULT;
        }
        if (n == 0)
            return Event::WAIT_TIMEOUT_RESULT;
        for (int i = 0; i < count; ++i)
        {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                continue;
            if (items[i].event)
            {
                // Another waiter may have taken an auto-reset event first.
                if (items[i].event->Wait(0))
                    return i;
                continue;
            }
            if (fds[i].revents & POLLNVAL)
                return Event::WAIT_FAILED_RESULT;
            return i;
        }
        if (RemainingMs(deadline) == 0)
            return Event::WAIT_TIMEOUT_RESULT;
    }
}

// Needed whenever the front of m_buffer moves: offsets left from the old message would make Take
// skip bytes of the new one. m_skipping is left alone because Refuse sets it just before calling
// this.
void CEnvelopeReader::NextMessage()
{
    m_nulScanned = 0;
    m_fed = 0;
    m_nesting.Reset();
    m_waitNul = false;
    m_need = 0;
}

void CEnvelopeReader::Refuse()
{
    const auto nul = std::find(m_buffer.begin(), m_buffer.end(), '\0');
    if (nul == m_buffer.end())
    {
        m_buffer.clear();
        m_skipping = true;
    }
    else
        m_buffer.erase(m_buffer.begin(), nul + 1);
    NextMessage();
}

// BN_READ_TIMEOUT here means that more bytes are needed, not that time has passed; Read takes it
// as the sign to wait on the socket.
int CEnvelopeReader::Take(std::string& text, std::vector<char>* attachment)
{
    if (m_skipping)
    {
        const auto nul = std::find(m_buffer.begin(), m_buffer.end(), '\0');
        if (nul == m_buffer.end())
        {
            m_buffer.clear();
            return BN_READ_TIMEOUT;
        }
        m_buffer.erase(m_buffer.begin(), nul + 1);
        m_skipping = false;
        NextMessage();
    }
    if (m_nulScanned == 0)
    {
        // The 0 byte and line ends of the message before mean nothing.
        size_t lead = 0;
        while (lead < m_buffer.size() && (m_buffer[lead] == '\0' || IsBlank(m_buffer[lead])))
            ++lead;
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(lead));
    }
    if (m_buffer.empty())
        return BN_READ_TIMEOUT;
    // With the full size known, nothing is parsed again while an attachment trickles in. If 5000
    // bytes are needed and 1200 are held, each call ends here until 5000 have come.
    if (m_need > 0 && m_buffer.size() < m_need)
        return BN_READ_TIMEOUT;
    if (m_need == 0)
    {
        // Only the bytes that are new since the last look are searched and followed.
        const char* base = m_buffer.data();
        // After a look at 100 bytes without a 0 byte, m_nulScanned is 100, and when 50 more arrive
        // only those are searched. Once found, the 0 byte's own position is kept, so a later
        // search hits it at once.
        const void* nul = std::memchr(base + m_nulScanned, 0, m_buffer.size() - m_nulScanned);
        const size_t textEnd =
            nul ? static_cast<size_t>(static_cast<const char*>(nul) - base) : m_buffer.size();
        m_nulScanned = textEnd;
        if (m_fed < textEnd && !m_nesting.RootClosed())
            m_fed += m_nesting.Feed(base + m_fed, textEnd - m_fed);
        if (m_nesting.TooDeep())
        {
            Refuse();
            return BN_READ_TOO_DEEP;
        }
        // Tested before the 0 byte has come, so an endless text cannot keep growing the buffer. A
        // text of exactly m_maxText bytes still passes.
        if (textEnd > m_maxText)
        {
            Refuse();
            return BN_READ_TOO_LARGE;
        }
        // Without a 0 byte the text is tried as soon as its root element closes, unless an earlier
        // try showed that the 0 byte must come first.
        if (!nul && (!m_nesting.RootClosed() || m_waitNul))
            return BN_READ_TIMEOUT;
    }
    SEnvelopeFrame frame;
    const EEnvelopeResult r =
        FindEnvelope(m_buffer.data(), static_cast<int>(m_buffer.size()),
                     m_maxAttachment < 0 ? CCoreSocket::MAX_ATTACHMENT : m_maxAttachment, &frame);
    switch (r)
    {
    case ENVELOPE_COMPLETE:
        break;
    case ENVELOPE_NEED_MORE:
        // A positive consumed is the size of text and attachment together; otherwise the size
        // cannot be told yet and the 0 byte is awaited.
        if (frame.consumed > 0)
            m_need = static_cast<size_t>(frame.consumed);
        else
            m_waitNul = true;
        return BN_READ_TIMEOUT;
    case ENVELOPE_WRONG_ROOT:
        // The wrong message is dropped; what follows it stays.
        m_buffer.erase(m_buffer.begin(),
                       m_buffer.begin() + std::min<size_t>(frame.consumed, m_buffer.size()));
        NextMessage();
        return BN_READ_WRONG_ROOT;
    // Everything held goes here, including bytes behind the bad message, unlike the cases that cut
    // at a known end.
    case ENVELOPE_BAD_BINARY:
        m_buffer.clear();
        NextMessage();
        return BN_READ_BAD_BINARY;
    default:
    {
        // The unreadable text is given for the refusal; what follows its 0 byte stays, so that the
        // next message of the same read is still taken.
        const auto nul = std::find(m_buffer.begin(), m_buffer.end(), '\0');
        text.assign(m_buffer.begin(), nul);
        m_buffer.erase(m_buffer.begin(), nul == m_buffer.end() ? nul : nul + 1);
        NextMessage();
        return BN_READ_BAD_XML;
    }
    }
    // The frame's extent is known at this point, so the attachment is dropped along with its text.
    if (static_cast<size_t>(frame.length) > m_maxText)
    {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + frame.consumed);
        NextMessage();
        return BN_READ_TOO_LARGE;
    }
    // The frame's offsets point into m_buffer, so text and attachment must be copied out before
    // the erase below.
    text.assign(m_buffer.data() + frame.start, static_cast<size_t>(frame.length));
    if (attachment)
        attachment->assign(m_buffer.begin() + frame.attachmentAt,
                           m_buffer.begin() + frame.attachmentAt + frame.attachmentSize);
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + frame.consumed);
    NextMessage();
    return frame.length;
}

int CEnvelopeReader::Read(int fd, Event* stop, uint64_t deadline, std::string& text,
                          std::vector<char>* attachment)
{
    if (fd < 0)
        return BN_READ_ERROR;
    for (;;)
    {
        // Held bytes come first: poll reports only what is still in the socket, so a second
        // message received with the first would otherwise wait for new traffic.
        const int held = Take(text, attachment);
        if (held != BN_READ_TIMEOUT)
            return held;
        SWaitItem items[2];
        int count = 0;
        if (stop)
            items[count++] = {-1, stop};
        // The socket's index is 1 behind a stop event and 0 without one.
        const int fdIndex = count;
        items[count++] = {fd, nullptr};
        const int which = WaitAnyItem(items, count, RemainingMs(deadline));
        if (which == Event::WAIT_TIMEOUT_RESULT)
            return BN_READ_TIMEOUT;
        if (which < 0)
            return BN_READ_ERROR;
        if (which != fdIndex)
        {
            stop->Set(); // the owner's loop must still see it
            return BN_READ_STOPPED;
        }
        char chunk[16384];
        const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0)
            return BN_READ_CLOSED;
        if (got < 0)
        {
            // Readiness can be gone by the time recv runs; the loop then waits again for what is
            // left of the deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return BN_READ_ERROR;
        }
        m_buffer.insert(m_buffer.end(), chunk, chunk + got);
    }
}

std::vector<char> CEnvelopeReader::TakeRest()
{
    // The swap leaves m_buffer empty, so the offsets into it must start again from zero.
    std::vector<char> rest;
    rest.swap(m_buffer);
    NextMessage();
    return rest;
}

// Each pass handles one stretch of input: attachment bytes, a late 0 byte, or text. The state
// lives in members, so a cut between two calls may fall anywhere.
CClientStreamFilter::SResult CClientStreamFilter::Feed(const char* data, size_t size, std::vector<char>& out)
{
    SResult result;
    while (size > 0)
    {
        if (m_skip > 0)
        {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_skip, size));
            if (!m_dropAttachment)
                out.insert(out.end(), data, data + n);
            m_skip -= n;
            data += n;
            size -= n;
            continue;
        }
        if (m_nulPending && m_text.empty())
        {
            m_nulPending = false;
            if (*data == '\0')
            {
                if (!m_dropNul)
                    out.push_back('\0');
                ++data;
                --size;
                continue;
            }
        }
        // Text of the next message: up to its 0 byte (a client may omit it; then what arrived is tried).
        const char* nul = static_cast<const char*>(std::memchr(data, 0, size));
        const size_t take = nul ? static_cast<size_t>(nul - data) + 1 : size;
        m_text.insert(m_text.end(), data, data + take);
        data += take;
        size -= take;
        SEnvelopeFrame frame;
        const EEnvelopeResult r =
            FindEnvelope(m_text.data(), static_cast<int>(m_text.size()), CCoreSocket::MAX_ATTACHMENT, &frame);
        // A message still short of its attachment counts as framed once its size is known, so its
        // text can go on without waiting for the rest.
        const bool framed = r == ENVELOPE_COMPLETE || r == ENVELOPE_WRONG_ROOT ||
                            (r == ENVELOPE_NEED_MORE && frame.consumed > 0);
        if (!framed)
        {
            if (r == ENVELOPE_NEED_MORE && m_text.size() <= 65536)
                continue;
            // Not a message this filter can follow: on as it is.
            out.insert(out.end(), m_text.begin(), m_text.end());
            m_text.clear();
            ++result.messages;
            continue;
        }
        bool drop = false;
        // A message with the wrong root is passed on and counted in messages, but is not parsed
        // and never counts as an answer.
        if (r != ENVELOPE_WRONG_ROOT)
        {
            SXPMessage message(std::string(m_text.data() + frame.start, static_cast<size_t>(frame.length)));
            const bool close = message.IsCloseSession();
            result.closeSession = result.closeSession || close;
            drop = message.IsCaInfoAnswer();
            if (!close && !drop)
                ++result.answers;
        }
        const size_t total = static_cast<size_t>(frame.consumed);
        // With a total of 5000 and 1200 bytes held, 1200 are handled now and m_skip becomes 3800
        // for the attachment branch above.
        const size_t here = std::min(total, m_text.size());
        if (drop)
            ++result.dropped;
        else
            ++result.messages;
        if (!drop)
            out.insert(out.end(), m_text.begin(), m_text.begin() + static_cast<long>(here));
        m_skip = total - here;
        m_dropAttachment = drop;
        // A 0 byte is awaited only when none came with this text and the message used up all that
        // was held.
        m_nulPending = !nul && m_skip == 0 && here == m_text.size();
        m_dropNul = drop;
        m_text.erase(m_text.begin(), m_text.begin() + static_cast<long>(here));
    }
    return result;
}

uint64_t CClientStreamFilter::BreakOff()
{
    // A NUL still due belongs to the message before: it would lead the new stream.
    if (m_nulPending)
        m_dropNul = true;
    if (m_skip == 0 || m_dropAttachment)
        return 0;
    // m_skip stays as it is, so Feed goes on counting the old attachment while dropping it. A
    // second call returns 0. Text held in m_text has not been sent anywhere yet and is kept for
    // the new connection.
    m_dropAttachment = true;
    return m_skip;
}

bool CNulFramer::Append(const char* data, size_t size)
{
    m_buffer.append(data, size);
    // The limit applies only while no 0 byte is held; with one, there is a document for Next to
    // take, however much lies behind it.
    if (m_buffer.size() > m_max && m_buffer.find('\0') == std::string::npos)
    {
        m_buffer.clear();
        return false;
    }
    return true;
}

// Blank documents are used up on the way: from "\r\n", 0, "<A/>", 0 a single call gives "<A/>".
// Blanks at the end of a document are kept, and document is untouched when the result is false.
bool CNulFramer::Next(std::string& document)
{
    for (;;)
    {
        const size_t nul = m_buffer.find('\0');
        if (nul == std::string::npos)
            return false;
        std::string text = m_buffer.substr(0, nul);
        m_buffer.erase(0, nul + 1);
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            continue;
        document = text.substr(first);
        return true;
    }
}
