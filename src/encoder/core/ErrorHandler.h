#pragma once
// The printing and aborting routines of the encoder's error module.
//
// They belong to the module's interface, but the encoder reports every failure as an error record
// and never prints or ends the process: this file is built as a library of its own that no part of
// the encoder links, so a call from the encoder's paths would not link.

#include "ErrorRecord.h"

#include <cstddef>

// Writes "**fatal error in %s (%m, %n): %e\n" for the chain (at most 65536 records; %s is no
// specifier and prints nothing) to the standard error stream, followed by a line end. Prints
// nothing when the text's buffer cannot be allocated.
void errorPrintFatal(const ErrorRecord* record);

// errorPrintFatal with the buffer taken from allocate (released with std::free); null from it is
// the allocation failure.
void errorPrintFatalWith(const ErrorRecord* record, void* (*allocate)(std::size_t));

// Writes the bell, the message, the file and the line between rows of '#' to the standard error
// stream and ends the process with exit code 20.
[[noreturn]] void errorAbort(const char* message, const char* file, int line);

// Writes the bell, the message, the file's name without its folders, the line and the detail (when
// there is one) between rows of '#' to the standard error stream, and returns.
void errorWarning(const char* message, const char* file, int line, int unused, const char* detail);
