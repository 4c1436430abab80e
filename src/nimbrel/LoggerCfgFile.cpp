/*
 * Reads loggerCfg.xml for the logging programs and rewrites it for the console. The readers load
 * the file afresh on each call, walk it with a forward-moving cursor and check a value before
 * handing it on; target and location reach the caller complete or not at all, while the limits are
 * filled in step by step. The editor keeps the whole text in memory between Load and Save. Its
 * setters move through that text from the start each time, so they may be called in any order, and
 * one failed setter blocks Save until the next Load.
 */
#include "LoggerCfgFile.h"

#include "MarkupSTL.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Returns false so that a reader can set its message and leave in one statement.
bool Refuse(const std::string& path, const std::string& what, std::string& error)
{
    error = path + ": " + what;
    return false;
}

bool HasControl(const std::string& text)
{
    // The bytes are taken as unsigned: with a signed char, the bytes of UTF-8 letters would be
    // negative, count as less than 0x20 and be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool ValidAddress(const std::string& text)
{
    in_addr address{};
    // inet_pton returns 1 only for the full four-part form; "127.1" or a host name gives 0.
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool ReadPort(const std::string& text, uint16_t& out)
{
    int64_t value = 0;
    // The range makes the narrowing below lossless. Port 0 and an empty text are refused, and out
    // keeps its value then.
    if (!LoggerCfgParseNumber(text, 1, 65535, value))
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// Loads the file and goes into Log/Server.
bool IntoServer(CMarkupSTL& xml, const std::string& path, std::string& error)
{
    if (!xml.Load(path))
        return Refuse(path, xml.GetError().empty() ? "cannot be read" : xml.GetError(), error);
    if (!xml.FindElem("Log"))
        return Refuse(path, "root element is not Log", error);
    if (!xml.FindChildElem("Server"))
        return Refuse(path, "Log has no Server element", error);
    // Makes Server the current element, so the FindChildElem calls that follow search among its
    // children instead of those of Log.
    xml.IntoElem();
    return true;
}

// The text of the next child of this name; empty counts as missing.
bool ChildText(CMarkupSTL& xml, const char* name, std::string& out)
{
    // The search goes on from the child found last, so callers must ask for the names in document
    // order.
    if (!xml.FindChildElem(name))
        return false;
    out = xml.GetChildData();
    return !out.empty();
}
} // namespace

bool LoggerCfgParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out)
{
    // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop cannot
    // overflow. Leading zeros count towards the length.
    if (text.empty() || text.size() > 18)
        return false;
    int64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        // Shifts the digits so far one place and adds the next: "2047" goes through 2, 20, 204 and
        // 2047.
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

bool LoggerCfgValidDirectory(const std::string& directory)
{
    if (directory.empty() || HasControl(directory))
        return false;
    size_t start = 0;
    // Checks one path component per round. For "logs/../x", start 0 and end 4 give "logs", then
    // start 5 and end 7 give "..", which is refused. Whole components are compared, so "a..b"
    // passes. After the last component start becomes size + 1 and ends the loop; compare would
    // throw at such a position.
    while (start <= directory.size())
    {
        size_t end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        if (directory.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool LoggerCfgValidFileName(const std::string& name)
{
    // The backslash is refused along with the slash, although Linux allows it within a name.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && !HasControl(name);
}

// Needs only the attributes of the root element, so a file without Server can still be read here.
bool LoggerCfgReadTarget(const std::string& path, LoggerCfgTarget& out, std::string& error)
{
    CMarkupSTL xml;
    if (!xml.Load(path))
        return Refuse(path, xml.GetError().empty() ? "cannot be read" : xml.GetError(), error);
    if (!xml.FindElem("Log"))
        return Refuse(path, "root element is not Log", error);
    // Filled apart from out, so a refusal leaves the caller's target as it was.
    LoggerCfgTarget target;
    const std::string ip = xml.GetAttrib("ip");
    // An empty ip keeps the default from LoggerCfgTarget, which passes the check below. The port
    // has no such default: without one the read fails.
    if (!ip.empty())
        target.ip = ip;
    if (!ValidAddress(target.ip))
        return Refuse(path, "Log ip \"" + ip + "\" is not a dotted IPv4 address", error);
    const std::string port = xml.GetAttrib("port");
    if (!ReadPort(port, target.port))
        return Refuse(path, "Log port \"" + port + "\" is not a port number (1 to 65535)", error);
    out = target;
    return true;
}

bool LoggerCfgReadLocation(const std::string& path, LoggerCfgLocation& out, std::string& error)
{
    CMarkupSTL xml;
    if (!IntoServer(xml, path, error))
        return false;
    LoggerCfgLocation location;
    // LogDirectory is looked up before LogFileName because the search does not turn back; the
    // opposite order in the file makes the second lookup fail.
    if (!ChildText(xml, "LogDirectory", location.logDirectory))
        return Refuse(path, "Server has no LogDirectory", error);
    if (!LoggerCfgValidDirectory(location.logDirectory))
        return Refuse(path,
                      "LogDirectory \"" + location.logDirectory +
                          "\" is refused (no \"..\", no control characters)",
                      error);
    if (!ChildText(xml, "LogFileName", location.logFileName))
        return Refuse(path, "Server has no LogFileName after LogDirectory", error);
    if (!LoggerCfgValidFileName(location.logFileName))
        return Refuse(path, "LogFileName \"" + location.logFileName + "\" is not a bare file name", error);
    out = location;
    return true;
}

bool LoggerCfgReadLimits(const std::string& path, LoggerCfgLimits& out, std::string& error)
{
    // Unlike the other readers, this one resets out first and fills it directly, because the
    // caller may use a partial result. With MaxFileSize 10 and no MaxFilesPerDay it returns false,
    // but items is 1 and maxFileSize is 10485760.
    out = LoggerCfgLimits{};
    CMarkupSTL xml;
    if (!IntoServer(xml, path, error))
        return false;

    std::string text;
    int64_t value = 0;
    if (!ChildText(xml, "MaxFileSize", text))
        return Refuse(path, "Server has no MaxFileSize", error);
    if (!LoggerCfgParseNumber(text, 1, LOGGERCFG_MAX_FILE_SIZE_MB, value))
        return Refuse(path, "MaxFileSize \"" + text + "\" is not 1 to 2047 (megabytes)", error);
    // Converts megabytes to bytes: the largest value, 2047, gives 2146435072, which still fits in
    // a signed 32-bit integer.
    out.maxFileSize = value * LOGGERCFG_MEGABYTE;
    // Raised only after the value is stored, so items never counts a field that was not taken.
    out.items = 1;

    if (!ChildText(xml, "MaxFilesPerDay", text))
        return Refuse(path, "Server has no MaxFilesPerDay after MaxFileSize", error);
    // The upper bound is that of int16_t, so the cast below loses nothing. Zero is accepted here,
    // unlike for MaxFileSize.
    if (!LoggerCfgParseNumber(text, 0, INT16_MAX, value))
        return Refuse(path, "MaxFilesPerDay \"" + text + "\" is not 0 to 32767", error);
    out.maxFilesPerDay = static_cast<int16_t>(value);
    out.items = 2;

    if (!ChildText(xml, "NumberOfDaysToLog", text))
        return Refuse(path, "Server has no NumberOfDaysToLog after MaxFilesPerDay", error);
    if (!LoggerCfgParseNumber(text, 0, INT16_MAX, value))
        return Refuse(path, "NumberOfDaysToLog \"" + text + "\" is not 0 to 32767", error);
    out.numDaysToLog = static_cast<int16_t>(value);
    out.items = 3;

    if (!xml.FindChildElem("LogForward"))
        return Refuse(path, "Server has no LogForward after NumberOfDaysToLog", error);
    const std::string enable = xml.GetChildAttrib("enable");
    // An enable attribute that is present but empty counts as absent.
    out.hasEnable = !enable.empty();
    if (out.hasEnable)
        out.forward = enable == "true"; // the console writes exactly "true"; anything else is off
    // The address matters only while forwarding, which may be the kept state: the caller decides.
    const std::string ip = xml.GetChildAttrib("ip");
    const std::string port = xml.GetChildAttrib("port");
    out.forwardIp = ip;
    out.forwardPort = 0;
    // A bad ip skips the port, which then stays 0. A bad address does not fail the read: the
    // result is still true with four items, and the reason goes into forwardError.
    out.forwardAddressOk = ValidAddress(ip) && ReadPort(port, out.forwardPort);
    if (!out.forwardAddressOk)
        out.forwardError = path + ": LogForward ip \"" + ip + "\" port \"" + port +
                           "\" is not a dotted IPv4 address and a port number";
    out.items = 4;
    return true;
}

CLoggerCfgEditor::CLoggerCfgEditor(std::string path) : m_path(std::move(path)) {}

// Marks the whole edit as failed. Later successful changes do not clear the mark; only Load does.
bool CLoggerCfgEditor::Fail(const std::string& text)
{
    m_failed = true;
    m_error = m_path + ": " + text;
    return false;
}

LoggerCfgResult CLoggerCfgEditor::Load()
{
    // Cleared before the file is opened, so after a failed reload the setters and Save refuse to
    // work on the earlier text.
    m_loaded = false;
    m_failed = false;
    m_error.clear();
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        m_error = m_path + ": " + std::strerror(errno);
        return LoggerCfgResult::NotFound;
    }
    std::string text;
    char buffer[16384];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            // The message is built before close, which may change errno.
            m_error = m_path + ": " + std::strerror(errno);
            ::close(fd);
            return LoggerCfgResult::ReadError;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!m_doc.SetDoc(text))
    {
        m_error = m_path + ": " + m_doc.GetError();
        return LoggerCfgResult::ReadError;
    }
    // Set only once the text has been parsed, since the setters rely on a document they can
    // search.
    m_loaded = true;
    return LoggerCfgResult::Ok;
}

bool CLoggerCfgEditor::SetLogTarget(const std::string& ip, int port)
{
    if (!m_loaded)
        return Fail("not loaded");
    m_doc.ResetPos();
    if (!m_doc.FindElem("Log"))
        return Fail("root element is not Log");
    // If the ip is set and the port fails, the document in memory is half changed; the mark set by
    // Fail keeps Save from writing it.
    if (!m_doc.SetAttrib("ip", ip.c_str()) || !m_doc.SetAttrib("port", port))
        return Fail("Log attributes cannot be set");
    return true;
}

bool CLoggerCfgEditor::IntoServer()
{
    if (!m_loaded)
        return Fail("not loaded");
    m_doc.ResetPos();
    if (!m_doc.FindElem("Log"))
        return Fail("root element is not Log");
    if (!m_doc.FindChildElem("Server"))
        return Fail("Log has no Server element");
    m_doc.IntoElem();
    return true;
}

bool CLoggerCfgEditor::SetServer(const LoggerCfgServerSettings& s)
{
    if (!IntoServer())
        return false;
    // The order of this table is the order of the search. An entry moved ahead of its place in the
    // file would carry the cursor past the elements before it, and those would then read as
    // missing.
    const std::pair<const char*, std::string> texts[] = {
        {"LogDirectory", s.logDirectory},
        {"LogFileName", s.logFileName},
        {"MaxFileSize", std::to_string(s.maxFileSize)},
        {"MaxFilesPerDay", std::to_string(s.maxFilesPerDay)},
        {"NumberOfDaysToLog", std::to_string(s.numberOfDaysToLog)},
    };
    for (const auto& [name, value] : texts)
    {
        if (!m_doc.FindChildElem(name))
            return Fail(std::string("Server has no ") + name + " in its place");
        if (!m_doc.SetChildData(value.c_str()))
            return Fail(std::string(name) + " cannot be set");
    }
    if (!m_doc.FindChildElem("LogForward"))
        return Fail("Server has no LogForward in its place");
    if (!m_doc.SetChildAttrib("enable", s.forwardEnable ? "true" : "false") ||
        !m_doc.SetChildAttrib("ip", s.forwardIp.c_str()) || !m_doc.SetChildAttrib("port", s.forwardPort))
        return Fail("LogForward attributes cannot be set");
    return true;
}

bool CLoggerCfgEditor::SetForwardEnable(bool enable)
{
    if (!IntoServer())
        return false;
    // Searches from the start of Server, so this change works even when the limits before
    // LogForward are missing.
    if (!m_doc.FindChildElem("LogForward"))
        return Fail("Server has no LogForward");
    if (!m_doc.SetChildAttrib("enable", enable ? "true" : "false"))
        return Fail("LogForward enable cannot be set");
    return true;
}

bool CLoggerCfgEditor::SetLogger(int index, const std::string& name, const std::string& level, bool exclusive)
{
    if (!m_loaded)
        return Fail("not loaded");
    m_doc.ResetPos();
    if (!m_doc.FindElem("Log"))
        return Fail("root element is not Log");
    // Logger elements are read after Server, so the search starts there.
    if (!m_doc.FindChildElem("Server"))
        return Fail("Log has no Server element");
    // Each round moves to the next Logger, so index 2 takes three rounds. If one is missing, the
    // message names the number asked for, here 3.
    for (int i = 0; i <= index; ++i)
        if (!m_doc.FindChildElem("Logger"))
            return Fail("Log has no Logger number " + std::to_string(index + 1) + " after Server");
    if (!m_doc.SetChildAttrib("name", name.c_str()) || !m_doc.SetChildAttrib("level", level.c_str()) ||
        !m_doc.SetChildAttrib("exclusive", exclusive ? "true" : "false"))
        return Fail("Logger attributes cannot be set");
    return true;
}

LoggerCfgResult CLoggerCfgEditor::Save()
{
    if (!m_loaded)
        return LoggerCfgResult::ReadError;
    if (m_failed)
        return LoggerCfgResult::MissingElement;

    struct stat old
    {
    };
    // mkstemp creates its file for the owner alone, so the old permissions are noted here and
    // applied before the rename; 0644 stands in when the old file cannot be examined.
    const mode_t mode = ::stat(m_path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // The new file lies in the same folder because rename cannot cross file systems.
    std::string temp = m_path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        m_error = m_path + ": cannot create a new file beside it: " + std::strerror(errno);
        return LoggerCfgResult::CreateFailed;
    }
    const std::string& text = m_doc.GetDoc();
    size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so done marks where the next call continues. A result
    // of 0 counts as failure, or the loop might never end.
    while (ok && done < text.size())
    {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        if (ok)
            done += static_cast<size_t>(wrote);
    }
    // The data is forced to disk before the rename, so that a crash does not leave the name
    // pointing at a file whose content was never stored.
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Kept because close may overwrite the errno of a failed write, fchmod or fsync.
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), m_path.c_str()) == 0)
        return LoggerCfgResult::Ok;
    // If ok is still true here, rename was the step that failed and errno is its own.
    m_error = m_path + ": cannot write the new file: " + std::strerror(ok ? errno : savedErrno);
    ::unlink(temp.c_str());
    return LoggerCfgResult::CreateFailed;
}
