// Fixed text fields of the conditional-access payload records.
#pragma once

#include "CmsPayloads.h"

#include <cstring>
#include <string>

// Copies text into a fixed field, always NUL-terminated; longer text is cut.
template <size_t N> inline void CopyField(char (&field)[N], const std::string& text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// The text of a fixed field, also when it lacks its NUL.
template <size_t N> inline std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
