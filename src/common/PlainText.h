// Small readers of plain texts shared by the protocol and configuration code.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

// The blanks XML and the statement texts allow between tokens.
inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The leading decimal number of a text, 0 when there is none: the unit's and the database's
// documents are read this lenient way on purpose (empty attributes count as 0).
inline int DecimalOf(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// A port number written as plain decimal digits (0 to 65535); false for anything else, so that a
// typing error never turns into port 0, which would listen on a random port.
inline bool PortOf(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return false;
    port = value;
    return true;
}

// A whole decimal text within [lo, hi]; false for anything else (empty, junk, trailing text, out of
// range), so that a peer's malformed number is refused rather than read as part of one.
inline bool DecimalWithin(const char* text, long long lo, long long hi, long long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    value = v;
    return true;
}
