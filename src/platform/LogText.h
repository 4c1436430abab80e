// Received text made fit for a log line. Messages carry passwords and control words in element
// text and attribute values, so only the markup is kept: every text and value is masked, bytes that
// are not printable become '.', and the result is cut to a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string RedactForLog(std::string_view text, size_t maxChars = 256);
