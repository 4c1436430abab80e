// Received text echoed into a log line ("bad XML formatting --> %s" and the like) must not carry
// passwords or control words, nor run on without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t LOG_REDACT_DEFAULT_MAX = 512;

// The text with the values of secret-bearing elements and attributes replaced by "***", control
// characters shown as blanks, and cut to maxLength characters (then ending in "..."). Works on
// text that is not well-formed XML, too. Secret names, compared without case and without a
// namespace prefix: Pwd, OldPwd, NewPwd (any name ending in Pwd), Password,
// Passwd, cw, ecm.
std::string RedactForLog(std::string_view text, size_t maxLength = LOG_REDACT_DEFAULT_MAX);

// Whether an element or attribute of this name carries a secret.
bool IsSecretName(std::string_view name);
