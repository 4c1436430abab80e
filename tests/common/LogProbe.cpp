// Test driver for the log datagram checker: initialises the logger client in the working
// directory and logs the records given on the command line.
//   kestrom_log_probe <component> <record>...
// A record is "flags|line|source file|text" (flags in C notation, e.g. 0x10000); the word
// "shutdown" calls LoggerShutdown. Each record's result is printed as one hex line.
#include "Logger.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <component> <flags|line|file|text>...\n", argv[0]);
        return 64;
    }
    if (LoggerInit(argv[1]) != LOGGER_OK)
    {
        std::fprintf(stderr, "LoggerInit(%s) failed\n", argv[1]);
        return 2;
    }
    for (int i = 2; i < argc; ++i)
    {
        std::string record = argv[i];
        if (record == "shutdown")
        {
            LoggerShutdown();
            continue;
        }
        size_t a = record.find('|');
        size_t b = a == std::string::npos ? a : record.find('|', a + 1);
        size_t c = b == std::string::npos ? b : record.find('|', b + 1);
        if (c == std::string::npos)
        {
            std::fprintf(stderr, "bad record: %s\n", argv[i]);
            return 64;
        }
        auto flags = static_cast<uint32_t>(std::strtoul(record.substr(0, a).c_str(), nullptr, 0));
        int line = std::atoi(record.substr(a + 1, b - a - 1).c_str());
        std::string file = record.substr(b + 1, c - b - 1);
        std::string text = record.substr(c + 1);
        std::printf("%08X\n", LoggerPrint(line, file.c_str(), flags, "%s", text.c_str()));
    }
    LoggerShutdown();
    return 0;
}
