#pragma once
// What a pipe thread (data or audio) does with the bytes Brenmoor relays: find the first whole
// Sonavex-Envelope and drop what has been handled. The receive buffer stays the pipe's own.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

// Where the first whole envelope in buf[0, length) starts and ends (just past its closing tag).
inline bool FindPipeEnvelope(const char* buf, size_t length, size_t& start, size_t& end)
{
    static constexpr char kOpen[] = "<Sonavex-Envelope";
    static constexpr char kClose[] = "</Sonavex-Envelope>";
    const void* open = ::memmem(buf, length, kOpen, sizeof kOpen - 1);
    if (open == nullptr)
        return false;
    start = static_cast<size_t>(static_cast<const char*>(open) - buf);
    const void* close = ::memmem(buf + start, length - start, kClose, sizeof kClose - 1);
    if (close == nullptr)
        return false;
    end = static_cast<size_t>(static_cast<const char*>(close) - buf) + sizeof kClose - 1;
    return true;
}

// Drops the first count of the length bytes received, keeping the rest at the front.
inline void ConsumeReceived(std::vector<char>& rx, size_t& length, size_t count)
{
    count = std::min(count, length);
    std::memmove(rx.data(), rx.data() + count, length - count);
    length -= count;
}
