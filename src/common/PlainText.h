// Small readers of plain texts shared by the protocol and configuration code.
#pragma once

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
