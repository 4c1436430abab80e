// Reading of loggerCfg.xml for the logger client: the log target and the filter of one component.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* LOGGER_CONFIG_FILE = "loggerCfg.xml";

struct LoggerConfigValues
{
    std::string ip;        // `Log` `ip`
    std::string port;      // `Log` `port`, as written
    std::string level;     // `Logger` `level`, upper-cased
    std::string exclusive; // `Logger` `exclusive`
    bool hasMsgBoxOff = false;
    std::string msgBoxOff; // `Logger` `msgboxoff`, when present
    std::string error;     // why the file was refused, naming the file and field
};

// True when the file loads, its root is `Log` with non-empty `ip` and `port`, and the first
// `Logger` whose `name` begins with the component name has non-empty `level` and `exclusive`.
bool LoggerParseConfigFile(const std::string& path, const char* componentName, LoggerConfigValues& out);

// "OFF" 0, "INFO" 1, "DEBUG1" 2, "DEBUG2" 3, "DEBUG3" 4 (upper-case names); -1 for any other name.
int LoggerLevelFromName(const std::string& upperName);

// The port text as the logger takes it: its decimal value, cut to 16 bits.
uint16_t LoggerPortFromText(const std::string& text);
