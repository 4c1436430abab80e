// The two setup dialogs' logic: kestromCfg.xml's addresses and ports, loggerCfg.xml's settings,
// read, checked field by field and written back without losing what they do not edit.
#pragma once

#include <cstdint>
#include <string>

// "%d.%d.%d.%d" of a value in host order (first part in the top byte), and back. Parse is strict:
// four decimal parts of 0 to 255.
std::string FormatIpAddress(uint32_t value);
bool ParseIpAddress(const std::string& text, uint32_t& value);

// A port text: decimal 1 to 65535.
bool TaviskValidPort(const std::string& text);

// Level names: exact upper-case names, lower case accepted too (written back in upper case).
int LevelFromName(const std::string& name);
std::string LevelName(int level);

struct GenSetupValues
{
    bool databaseByAddress = false;
    uint32_t databaseAddress = 0;
    std::string databaseName = "(local)";
    std::string catalog = "KESTROM_DB_2_0";
    uint32_t tarvexAddress = 0;
    std::string tarvexProtocol = "TCP";
    std::string tarvexCtrlPort = "8025";
    uint32_t adminAddress = 0;
    std::string adminPort = "1600";
    std::string adminXPort = "1700";
    std::string cvPort = "1000";
    uint32_t cvAddress = 0;
    std::string bnPort = "1010";
};

class CGenSetup
{
public:
    explicit CGenSetup(std::string path = "kestromCfg.xml") : m_path(std::move(path)) {}

    // Reads the file; missing elements leave their defaults. False with the reason.
    bool ParseConfig(GenSetupValues& values, std::string& error) const;
    // Checks every field; false with the first bad one named.
    static bool Validate(const GenSetupValues& values, std::string& error);
    // Sets the attributes of the elements present and replaces the file through a temporary file.
    bool WriteConfig(const GenSetupValues& values, std::string& error) const;

private:
    std::string m_path;
};

struct LoggerSetupEntry
{
    bool present = false;
    int level = -1; // -1: no selection
    bool exclusive = false;
};

enum LoggerSetupProgram
{
    kLoggerAdministrator = 0,
    kLoggerCorvane = 1,
    kLoggerBrenmoor = 2,
    kLoggerTavisk = 3,
    kLoggerPrograms = 4,
};

// Logger entry names in the order of LoggerSetupProgram.
const char* LoggerSetupName(int program);

struct LoggerSetupValues
{
    uint32_t logAddress = 0;
    std::string logPort;
    LoggerSetupEntry loggers[kLoggerPrograms];
    bool forward = true;
    uint32_t forwardAddress = 0;
    std::string forwardPort;
    int maxFileSize = 1;
    int maxFilesPerDay = 1;
    int numberOfDaysToLog = 1;
    std::string logDirectory;
    std::string logFileName;
};

class CLoggerSetup
{
public:
    explicit CLoggerSetup(std::string path = "loggerCfg.xml") : m_path(std::move(path)) {}

    bool ParseConfig(LoggerSetupValues& values, std::string& error) const;
    static bool Validate(const LoggerSetupValues& values, std::string& error);
    // Writes the settings; each Logger entry by its name (an entry the file lacks is an error).
    bool WriteConfig(const LoggerSetupValues& values, std::string& error) const;

    // Splits "folder/name" at its last '/' (or '\\'): the location text of the dialog.
    static void SplitLocation(const std::string& text, std::string& folder, std::string& name);
    static std::string JoinLocation(const std::string& folder, const std::string& name);

    // The display state: off only when LogForward enable is exactly "false".
    bool ReadLogForwardEnable(bool& enable, std::string& error) const;
    bool WriteLogForwardEnable(bool enable, std::string& error) const;
    // LogDirectory and LogFileName joined.
    bool ReadLogFilePath(std::string& path, std::string& error) const;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
