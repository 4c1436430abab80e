// Runs a database tool as a child process from an argument vector (never through a shell),
// collecting what it writes on standard error, and stops it when the operator cancels.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CChildResult
{
    bool started = false;
    bool cancelled = false;
    int exitCode = -1;  // -1 when killed by a signal
    std::string output; // standard output (kept when asked)
    std::string errors; // standard error, at most the last 16 KiB
};

// argv[0] is looked up on PATH. cancelled is polled about ten times a second. input, when
// given, is the child's standard input (else it reads /dev/null).
CChildResult RunChildProcess(const std::vector<std::string>& argv, const std::function<bool()>& cancelled,
                             bool keepOutput = false, const std::string* input = nullptr);
