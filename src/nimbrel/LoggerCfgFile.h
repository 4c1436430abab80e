// loggerCfg.xml, the logging system's one configuration file: what the logging service reads of
// it, and the rewrite the console makes of it. No window code here: the console links this too.
//
// The readers walk children forward in document order (as the programs always have), so an
// element out of order reads as missing. The rewrite leaves every byte it does not change as it
// was and replaces the file by rename, so no reader ever sees half a file.
#pragma once

#include <cstdint>
#include <string>

#include "XmlDocument.h"

constexpr const char* LOGGERCFG_FILE = "loggerCfg.xml";
constexpr const char* LOGGERCFG_DEFAULT_IP = "127.0.0.1";
// The service accepts roll-over sizes of 1 to 2047 megabytes of 1048576 bytes.
constexpr int64_t LOGGERCFG_MAX_FILE_SIZE_MB = 2047;
constexpr int64_t LOGGERCFG_MEGABYTE = 1048576;

// `Log` `ip` and `port`: where log records go and where the service receives them.
struct LoggerCfgTarget
{
    std::string ip = LOGGERCFG_DEFAULT_IP; // an absent ip means the loopback address
    uint16_t port = 0;
};

// `Server` `LogDirectory` and `LogFileName`, read once when the service starts.
struct LoggerCfgLocation
{
    std::string logDirectory;
    std::string logFileName;
};

// `Server` limits and forwarding, read at start and after every change of the file. A read that
// stops part way keeps the items taken before the missing one (items tells how many).
struct LoggerCfgLimits
{
    int items = 0;           // 0 to 4: MaxFileSize, MaxFilesPerDay, NumberOfDaysToLog, LogForward
    int64_t maxFileSize = 0; // bytes
    int16_t maxFilesPerDay = 0;
    int16_t numDaysToLog = 0;
    bool hasEnable = false; // `enable` present: forward is its verdict; absent: keep the old state
    bool forward = false;   // exactly "true"
    std::string forwardIp;
    uint16_t forwardPort = 0;
    bool forwardAddressOk = false; // ip and port make an address (needed only while forwarding)
    std::string forwardError;      // why they do not
};

// Each reader: false with a message naming the file and the element or attribute at fault.
bool LoggerCfgReadTarget(const std::string& path, LoggerCfgTarget& out, std::string& error);
bool LoggerCfgReadLocation(const std::string& path, LoggerCfgLocation& out, std::string& error);
bool LoggerCfgReadLimits(const std::string& path, LoggerCfgLimits& out, std::string& error);

// A log folder may be absolute or relative but never climbs with "..", and a log file name is a
// bare name: the file decides where the service writes.
bool LoggerCfgValidDirectory(const std::string& directory);
bool LoggerCfgValidFileName(const std::string& name);

// Decimal text in [low, high], nothing else (no sign, no blanks, no trailing text).
bool LoggerCfgParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out);

enum class LoggerCfgResult
{
    Ok,
    NotFound,       // the file cannot be opened
    ReadError,      // reading failed or the text is not XML
    MissingElement, // an element the change needs is missing; the file is unchanged
    CreateFailed,   // the new file could not be written; the old one is unchanged
};

// The console's settings of the logging service, as its setup dialog writes them.
struct LoggerCfgServerSettings
{
    std::string logDirectory;
    std::string logFileName;
    int maxFileSize = 1;
    int maxFilesPerDay = 1;
    int numberOfDaysToLog = 1;
    bool forwardEnable = false;
    std::string forwardIp;
    int forwardPort = 0;
};

// One rewrite of loggerCfg.xml: Load, any number of changes, Save. A change that needs a missing
// element returns false and Save then refuses, so the file stays as it was.
class CLoggerCfgEditor
{
public:
    explicit CLoggerCfgEditor(std::string path = LOGGERCFG_FILE);

    LoggerCfgResult Load();
    // `Log` `ip` and `port`.
    bool SetLogTarget(const std::string& ip, int port);
    // The six children of `Server`, found in document order, and the LogForward attributes.
    bool SetServer(const LoggerCfgServerSettings& settings);
    // `LogForward` `enable` alone: "true" or "false".
    bool SetForwardEnable(bool enable);
    // The Logger element at this position (0 = first): `name`, `level`, `exclusive`.
    bool SetLogger(int index, const std::string& name, const std::string& level, bool exclusive);
    // Writes a new file beside the old one and renames it into place, keeping the old file's mode.
    LoggerCfgResult Save();

    const std::string& Path() const { return m_path; }
    const std::string& GetError() const { return m_error; }
    const CXmlDocument& Document() const { return m_doc; }

private:
    bool Fail(const std::string& text);
    bool IntoServer();

    std::string m_path;
    CXmlDocument m_doc;
    bool m_loaded = false;
    bool m_failed = false;
    std::string m_error;
};
