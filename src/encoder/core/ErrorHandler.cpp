/*
 * Prints error chains, warnings and fatal messages to the standard error stream; errorAbort also
 * ends the process. Chains are formatted in two passes, one to measure and one to fill the buffer.
 */
#include "ErrorHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int kFatalMaxRecords = 65536;
constexpr const char* kFatalFormat = "**fatal error in %s (%m, %n): %e\n";
constexpr int kAbortExitCode = 20;

// Passing a null pointer to a %s conversion is undefined, so null texts are replaced first.
const char* textOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

void errorPrintFatalWith(const ErrorRecord* record, void* (*allocate)(std::size_t))
{
    // Both passes must use the same format and record limit, or the text could outgrow the buffer.
    // A null record gives size 1 and prints just a line end.
    const int size = errorFormatLength(record, kFatalFormat, kFatalMaxRecords);
    char* buffer = static_cast<char*>(allocate(static_cast<std::size_t>(size)));
    if (buffer == nullptr)
        return;
    errorFormat(record, kFatalFormat, buffer, kFatalMaxRecords);
    std::fprintf(stderr, "%s\n", buffer);
    std::free(buffer);
}

void errorPrintFatal(const ErrorRecord* record)
{
    errorPrintFatalWith(record, std::malloc);
}

void errorAbort(const char* message, const char* file, int line)
{
    std::fprintf(stderr, "\a##########\nfatal error: %s in file %s, %d", textOrEmpty(message),
                 textOrEmpty(file), line);
    std::fprintf(stderr, "\nThis is a program design failure - Aborting.\n##########\n");
    std::fflush(stderr);
    std::exit(kAbortExitCode);
}

void errorWarning(const char* message, const char* file, int line, int /*unused*/, const char* detail)
{
    const char* name = textOrEmpty(file);
    // Keeps what follows the last '/': "src/a/b.cpp" is shown as "b.cpp".
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    std::fprintf(stderr, "\a##########\n#warning: %s in file %s,%d", textOrEmpty(message), name, line);
    if (detail != nullptr && detail[0] != '\0')
        std::fprintf(stderr, " (%s)", detail);
    std::fprintf(stderr, "\n##########\n");
}
