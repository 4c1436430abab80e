#pragma once
// Error records of the audio encoder's modules.
//
// A function that can fail returns null on success or the address of its module's static record;
// a caller that has to pass the failure on as a number turns it into a code with errorGetCode.
// The encoder never prints or ends the process: records are only turned into codes or texts (the
// module's printing and aborting routines, ErrorHandler.h, are linked by no part of the encoder).

#include <cstdint>

struct ErrorRecord
{
    const char* file; // path of the error header as the module was built; the only input of the hash
    int32_t number;
    const char* name;
    const char* text;
    const ErrorRecord* next; // chain followed by errorFormat
};

// Header path carried by the records of the core coder, its transport and the resampler. The code
// it gives (0x74D40000 with number 0) is what the station's logs and tools know the encoder's
// failures by, so the text keeps this Windows form of the path on every platform. Only its
// last 16 characters reach the hash; other modules may use another prefix with the same ending.
#define ENCODER_ERROR_FILE "..\\include\\gen\\errorhnd.h"
#define ENCODER_ERROR_NAME "genericError"
#define ENCODER_ERROR_TEXT "generic Error"

// Initialiser of a module's record: static const ErrorRecord kError = ENCODER_ERROR_RECORD;
#define ENCODER_ERROR_RECORD                                                                                 \
    {                                                                                                        \
        ENCODER_ERROR_FILE, 0, ENCODER_ERROR_NAME, ENCODER_ERROR_TEXT, nullptr                               \
    }

// 0 for null, else (16-bit hash of the file text << 16) + number in 32-bit two's complement.
int32_t errorGetCode(const ErrorRecord* record);

// Formats the chain starting at record, repeating format once per record (at most maxRecords).
// Specifiers: %% %# (code, 8 hex digits) %e (text) %f (name) %m (file) %n (number); a backslash
// and the character after it are copied as they are. Returns the characters produced plus 1.
// With a buffer, the text is written there NUL-terminated; the buffer must hold the returned size.
int errorFormat(const ErrorRecord* record, const char* format, char* buffer, int maxRecords);

// errorFormat with a null buffer: the size a buffer needs.
int errorFormatLength(const ErrorRecord* record, const char* format, int maxRecords);
