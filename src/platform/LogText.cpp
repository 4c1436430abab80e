#include "LogText.h"

#include <algorithm>

namespace
{
constexpr const char* kMask = "***";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
}

// One tag from just after its '<' up to (not including) its '>': names are kept, values masked.
// Comments, CDATA sections and declarations are masked whole, since they may hold anything.
std::string RedactTag(std::string_view tag)
{
    if (!tag.empty() && (tag[0] == '!' || tag[0] == '?'))
        return std::string(1, tag[0]) + kMask;
    std::string out;
    size_t i = 0;
    while (i < tag.size())
    {
        const char c = tag[i];
        if (c == '"' || c == '\'')
        {
            const size_t end = tag.find(c, i + 1);
            out += c;
            out += kMask;
            if (end == std::string_view::npos)
                break;
            out += c;
            i = end + 1;
        }
        else if (c == '=')
        {
            out += c;
            ++i;
            while (i < tag.size() && IsBlank(tag[i]))
                ++i;
            if (i < tag.size() && tag[i] != '"' && tag[i] != '\'')
            {
                // An unquoted value is still a value.
                while (i < tag.size() && !IsBlank(tag[i]))
                    ++i;
                out += kMask;
            }
        }
        else if (IsNameChar(c) || c == '/' || IsBlank(c))
        {
            out += IsBlank(c) ? ' ' : c;
            ++i;
        }
        else
        {
            out += kMask;
            break;
        }
    }
    return out;
}
} // namespace

std::string RedactForLog(std::string_view text, size_t maxChars)
{
    // The text of a message ends at its first 0 byte; what follows is binary.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < maxChars)
    {
        if (text[i] == '<')
        {
            const size_t close = text.find('>', i + 1);
            const size_t reopen = text.find('<', i + 1);
            if (close == std::string_view::npos || (reopen != std::string_view::npos && reopen < close))
            {
                // Not a tag: a '<' inside text, where a secret may hold it.
                out += "<";
                out += kMask;
                i = reopen == std::string_view::npos ? text.size() : reopen;
                continue;
            }
            out += '<';
            out += RedactTag(text.substr(i + 1, close - i - 1));
            out += '>';
            i = close + 1;
            continue;
        }
        const size_t next = text.find('<', i);
        const std::string_view run =
            text.substr(i, next == std::string_view::npos ? text.size() - i : next - i);
        bool blank = true;
        for (char c : run)
            blank = blank && IsBlank(c);
        if (!blank)
            out += kMask;
        i += run.size();
    }
    if (i < text.size() || out.size() > maxChars)
    {
        out.resize(std::min(out.size(), maxChars));
        out += "...(" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}
