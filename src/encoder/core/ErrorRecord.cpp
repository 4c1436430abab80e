/*
 * Turns error records into numeric codes and into text. Formatting and measuring share one
 * routine: everything produced passes through emit, which counts it even when there is no buffer,
 * so the measured size matches what a second run with the same arguments writes.
 */
#include "ErrorRecord.h"

#include <cstdio>
#include <cstring>

namespace
{

uint32_t fileHash(const char* file)
{
    uint32_t h = 0;
    if (file == nullptr)
        return 0;
    for (const char* p = file; *p != '\0'; ++p)
    {
        // Characters count as signed bytes, so texts above 127 hash as they did where char is signed.
        const int32_t c = static_cast<signed char>(*p);
        // Multiplying by 257 puts the character into both bytes: "a" gives 0x6161, and "ab" gives
        // 0xC2C2 ^ 0x6262 = 0xA0A0. Each step shifts older characters one bit further out of the
        // 16 kept.
        h = ((h << 1) ^ static_cast<uint32_t>(c * 257)) & 0xFFFFu;
    }
    return h;
}

// Appends text to the output (when there is one) and counts it.
void emit(char* buffer, int& length, const char* text, int count)
{
    if (buffer != nullptr)
        std::memcpy(buffer + length, text, static_cast<size_t>(count));
    length += count;
}

void emitText(char* buffer, int& length, const char* text)
{
    if (text != nullptr)
        emit(buffer, length, text, static_cast<int>(std::strlen(text)));
}

} // namespace

int32_t errorGetCode(const ErrorRecord* record)
{
    if (record == nullptr)
        return 0;
    // The sum is not masked, so a negative number borrows from the hash: 0x74D4 with -1 gives
    // 0x74D3FFFF.
    const uint32_t code = (fileHash(record->file) << 16) + static_cast<uint32_t>(record->number);
    return static_cast<int32_t>(code);
}

int errorFormat(const ErrorRecord* record, const char* format, char* buffer, int maxRecords)
{
    int length = 0;
    // Done before the format check, so the buffer holds a valid empty string even for a null
    // format.
    if (buffer != nullptr)
        buffer[0] = '\0';
    if (format == nullptr)
        return 1;
    int done = 0;
    // The record limit also ends a chain that loops back on itself.
    for (const ErrorRecord* r = record; r != nullptr && done < maxRecords; r = r->next, ++done)
    {
        const int32_t code = errorGetCode(r);
        const char* p = format;
        while (*p != '\0')
        {
            if (*p == '\\')
            {
                // The following character is copied unread, so a '%' after a backslash starts no
                // specifier; a backslash at the very end is copied alone.
                const int count = p[1] != '\0' ? 2 : 1;
                emit(buffer, length, p, count);
                p += count;
                continue;
            }
            if (*p != '%')
            {
                emit(buffer, length, p, 1);
                ++p;
                continue;
            }
            const char spec = p[1];
            // A lone '%' at the end prints nothing and finishes this record; the next one starts
            // the format afresh.
            if (spec == '\0')
                break;
            char digits[16];
            switch (spec)
            {
            case '%':
                emit(buffer, length, "%", 1);
                break;
            case '#':
                std::snprintf(digits, sizeof digits, "%08x", static_cast<uint32_t>(code));
                emit(buffer, length, digits, 8);
                break;
            case 'e':
                emitText(buffer, length, r->text);
                break;
            case 'f':
                emitText(buffer, length, r->name);
                break;
            case 'm':
                emitText(buffer, length, r->file);
                break;
            case 'n':
                emit(buffer, length, digits, std::snprintf(digits, sizeof digits, "%d", r->number));
                break;
            default:
                break; // unknown specifiers produce nothing
            }
            p += 2;
        }
    }
    if (buffer != nullptr)
        buffer[length] = '\0';
    return length + 1;
}

int errorFormatLength(const ErrorRecord* record, const char* format, int maxRecords)
{
    return errorFormat(record, format, nullptr, maxRecords);
}
