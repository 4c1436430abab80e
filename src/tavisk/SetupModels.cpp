/*
 * Reads the settings of two XML files into plain value structs, checks them and writes them back.
 * CGenSetup changes the parsed document itself and swaps the file through ReplaceFile, while
 * CLoggerSetup reads with CXmlDocument but leaves its writing to CLoggerCfgEditor. Both
 * WriteConfig methods validate first and then read the file afresh, so they edit what is on disk
 * now. Addresses travel as 32-bit numbers and ports as text. Failures come back as false with a
 * message for the operator.
 */
#include "SetupModels.h"

#include "LoggerCfgFile.h"
#include "XmlDocument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
bool ReadDoc(const std::string& path, CXmlDocument& doc, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "Can't open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A read error is tested first, so half a file is not handed to the parser, and the message
    // below tells the two cases apart.
    if (in.bad() || !doc.SetDoc(text.str()))
    {
        error = "Can't read " + path + ": " + (in.bad() ? std::string("read error") : doc.GetError());
        return false;
    }
    return true;
}

// The new text goes to a temporary file beside the old one, which a rename then replaces: the
// old file stays whole until the new one is complete.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error)
{
    struct stat old{};
    // mkstemp creates its file readable by the owner alone, so the old file's permission bits are
    // carried over; 07777 cuts off the file type. A file that did not exist gets 0644.
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        error = "Couldn't create the file! (" + path + ": " + std::strerror(errno) + ")";
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes 0 bytes counts as a failure too; otherwise the loop would not end.
        if (n <= 0)
        {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before the rename, so that after a crash the name does not stand for data that
    // had not reached the disk.
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // close stands on the left so that it runs even when an earlier step failed; the other way
    // round the descriptor would leak.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
    {
        error = "Couldn't create the file! (" + path + ": " + std::strerror(errno) + ")";
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// The programs look elements up among the root's children from the first one on.
bool FindTop(CXmlDocument& doc, const char* name)
{
    // Starting from the top each time lets callers ask for elements in an order other than the
    // file's. On success the found element is the current child, which the GetChildAttrib and
    // SetChildAttrib calls then work on.
    doc.ResetPos();
    return doc.FindElem() && doc.FindChildElem(name);
}

bool ParsePort(const std::string& text, const std::string& field, std::string& error)
{
    if (TaviskValidPort(text))
        return true;
    error = field + ": \"" + text + "\" is not a port (1 to 65535)";
    return false;
}

bool ToInt(const std::string& text, int low, int high, int& out)
{
    int64_t value = 0;
    // A text the parser refuses leaves out as it was, so the caller's earlier value stands.
    if (!LoggerCfgParseNumber(text, low, high, value))
        return false;
    out = static_cast<int>(value);
    return true;
}
} // namespace

std::string FormatIpAddress(uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

bool ParseIpAddress(const std::string& text, uint32_t& value)
{
    uint32_t result = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part)
    {
        size_t end = pos;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // One to three digits per part, which also keeps stoi from overflowing.
        if (end == pos || end - pos > 3)
            return false;
        const int number = std::stoi(text.substr(pos, end - pos));
        if (number > 255)
            return false;
        result = (result << 8) | static_cast<uint32_t>(number);
        if (part < 3)
        {
            if (end >= text.size() || text[end] != '.')
                return false;
            pos = end + 1;
        }
        else if (end != text.size())
            return false;
    }
    // Written only after the whole text has passed; a refused text leaves the caller's value
    // alone.
    value = result;
    return true;
}

bool TaviskValidPort(const std::string& text)
{
    int64_t value = 0;
    // Only the verdict counts here; the number is dropped and the settings keep the text.
    return LoggerCfgParseNumber(text, 1, 65535, value);
}

int LevelFromName(const std::string& name)
{
    // The index in this table is the level number, so its order has to agree with LevelName.
    static const char* const kNames[] = {"OFF", "INFO", "DEBUG1", "DEBUG2", "DEBUG3"};
    std::string upper;
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 5; ++i)
        if (upper == kNames[i])
            return i;
    return -1;
}

std::string LevelName(int level)
{
    switch (level)
    {
    case 0:
        return "OFF";
    case 2:
        return "DEBUG1";
    case 3:
        return "DEBUG2";
    case 4:
        return "DEBUG3";
    // Covers level 1 and every number outside 0 to 4: the -1 that LevelFromName gives for an
    // unknown name is written back as INFO.
    default:
        return "INFO";
    }
}

bool CGenSetup::ParseConfig(GenSetupValues& v, std::string& error) const
{
    CXmlDocument doc;
    if (!ReadDoc(m_path, doc, error))
        return false;
    uint32_t address = 0;
    // A missing or malformed address leaves the value the caller put in v. Elements that are
    // absent are passed over in the same way, so v should hold defaults before the call.
    auto ip = [&](uint32_t& out) {
        if (ParseIpAddress(doc.GetChildAttrib("ip"), address))
            out = address;
    };
    if (FindTop(doc, "Database"))
    {
        const std::string source = doc.GetChildAttrib("dataSource");
        if (source.find('.') != std::string::npos && ParseIpAddress(source, address))
        {
            v.databaseByAddress = true;
            v.databaseAddress = address;
        }
        else
        {
            v.databaseByAddress = false;
            v.databaseName = source;
        }
        v.catalog = doc.GetChildAttrib("catalog");
    }
    if (FindTop(doc, "Tarvex"))
    {
        ip(v.tarvexAddress);
        // Only the exact spelling "UDP" is read as UDP; an absent value or "udp" becomes TCP.
        v.tarvexProtocol = doc.GetChildAttrib("protocol") == "UDP" ? "UDP" : "TCP";
        v.tarvexCtrlPort = doc.GetChildAttrib("ctrlPort");
    }
    if (FindTop(doc, "BN"))
        v.bnPort = doc.GetChildAttrib("port");
    if (FindTop(doc, "CV"))
    {
        v.cvPort = doc.GetChildAttrib("port");
        ip(v.cvAddress);
    }
    if (FindTop(doc, "Administrator"))
    {
        ip(v.adminAddress);
        v.adminPort = doc.GetChildAttrib("port");
        v.adminXPort = doc.GetChildAttrib("xPort");
    }
    return true;
}

bool CGenSetup::Validate(const GenSetupValues& v, std::string& error)
{
    // The machine name is checked only when it will be used; with an address chosen it may be
    // empty.
    if (!v.databaseByAddress && (v.databaseName.empty() || v.databaseName.size() > 255))
    {
        error = "Database machine name: give a name of 1 to 255 characters";
        return false;
    }
    if (v.catalog.empty())
    {
        error = "Catalog: give the database name";
        return false;
    }
    if (v.tarvexProtocol != "TCP" && v.tarvexProtocol != "UDP")
    {
        error = "Protocol: TCP or UDP";
        return false;
    }
    // The chain stops at the first bad port, so error names that one. The fields carry the
    // operator's names: "Tarvex Rx Port" is the xPort attribute of Administrator.
    return ParsePort(v.tarvexCtrlPort, "Tarvex Tx Port", error) && ParsePort(v.adminXPort, "Tarvex Rx Port", error) &&
           ParsePort(v.adminPort, "Administrator port", error) && ParsePort(v.cvPort, "Corvane port", error) &&
           ParsePort(v.bnPort, "Brenmoor port", error);
}

bool CGenSetup::WriteConfig(const GenSetupValues& v, std::string& error) const
{
    if (!Validate(v, error))
        return false;
    CXmlDocument doc;
    // The document is read again so that elements and attributes not set below go back as they
    // were. An element the file lacks is skipped, not created.
    if (!ReadDoc(m_path, doc, error))
        return false;
    if (FindTop(doc, "Database"))
    {
        const std::string source = v.databaseByAddress ? FormatIpAddress(v.databaseAddress) : v.databaseName;
        doc.SetChildAttrib("dataSource", source.c_str());
        doc.SetChildAttrib("catalog", v.catalog.c_str());
    }
    if (FindTop(doc, "Tarvex"))
    {
        doc.SetChildAttrib("ip", FormatIpAddress(v.tarvexAddress).c_str());
        doc.SetChildAttrib("protocol", v.tarvexProtocol.c_str());
        doc.SetChildAttrib("ctrlPort", v.tarvexCtrlPort.c_str());
    }
    if (FindTop(doc, "BN"))
        doc.SetChildAttrib("port", v.bnPort.c_str());
    if (FindTop(doc, "CV"))
    {
        doc.SetChildAttrib("port", v.cvPort.c_str());
        doc.SetChildAttrib("ip", FormatIpAddress(v.cvAddress).c_str());
    }
    if (FindTop(doc, "Administrator"))
    {
        doc.SetChildAttrib("ip", FormatIpAddress(v.adminAddress).c_str());
        doc.SetChildAttrib("port", v.adminPort.c_str());
        doc.SetChildAttrib("xPort", v.adminXPort.c_str());
    }
    // Up to here the changes live in memory only; a failure before this point leaves the file
    // untouched.
    return ReplaceFile(m_path, doc.GetDoc(), error);
}

const char* LoggerSetupName(int program)
{
    // The order fixes the index used in loggers[] and in WriteConfig's position[]. That array
    // spells out four -1 entries; a fifth program needs one more there, or its entry would start
    // as 0 and count as found.
    static const char* const kNames[] = {"Administrator", "Corvane", "Brenmoor", "Tavisk"};
    return program >= 0 && program < kLoggerPrograms ? kNames[program] : "";
}

bool CLoggerSetup::ParseConfig(LoggerSetupValues& v, std::string& error) const
{
    CXmlDocument doc;
    if (!ReadDoc(m_path, doc, error))
        return false;
    if (!doc.FindElem("Log"))
    {
        error = m_path + ": no Log element";
        return false;
    }
    uint32_t address = 0;
    // A malformed address keeps the value v came with. Values are stored as they are read, so
    // after a failure v may be partly filled.
    if (ParseIpAddress(doc.GetAttrib("ip"), address))
        v.logAddress = address;
    v.logPort = doc.GetAttrib("port");
    // Going into Server makes its children the ones the next searches see.
    if (!doc.FindChildElem("Server") || !doc.IntoElem())
    {
        error = m_path + ": no Server element in Log";
        return false;
    }
    // The search moves forward from the child found last, so the elements must stand in the file
    // in this order. Numbers out of range are passed over by ToInt and keep their earlier value.
    const char* const names[] = {"LogDirectory", "LogFileName", "MaxFileSize", "MaxFilesPerDay", "NumberOfDaysToLog",
                                 "LogForward"};
    for (const char* name : names)
        if (!doc.FindChildElem(name))
        {
            error = m_path + ": Server has no " + name + " (in its place)";
            return false;
        }
        else if (std::strcmp(name, "LogDirectory") == 0)
            v.logDirectory = doc.GetChildData();
        else if (std::strcmp(name, "LogFileName") == 0)
            v.logFileName = doc.GetChildData();
        else if (std::strcmp(name, "MaxFileSize") == 0)
            ToInt(doc.GetChildData(), 1, 2047, v.maxFileSize);
        else if (std::strcmp(name, "MaxFilesPerDay") == 0)
            ToInt(doc.GetChildData(), 1, 10000, v.maxFilesPerDay);
        else if (std::strcmp(name, "NumberOfDaysToLog") == 0)
            ToInt(doc.GetChildData(), 1, 10000, v.numberOfDaysToLog);
        else
        {
            // Anything but "false" means on, a missing attribute included.
            v.forward = doc.GetChildAttrib("enable") != "false";
            if (ParseIpAddress(doc.GetChildAttrib("ip"), address))
                v.forwardAddress = address;
            v.forwardPort = doc.GetChildAttrib("port");
        }
    // Back at the level of Log, with Server as the current child, so the Logger search goes on
    // behind it.
    doc.OutOfElem();
    // Entries by name, wherever they stand after Server.
    while (doc.FindChildElem("Logger"))
    {
        const std::string name = doc.GetChildAttrib("name");
        // The first entry of a name wins, as in WriteConfig; later repeats and unknown names are
        // ignored. This relies on present being false when the call begins.
        for (int p = 0; p < kLoggerPrograms; ++p)
            if (name == LoggerSetupName(p) && !v.loggers[p].present)
            {
                v.loggers[p].present = true;
                v.loggers[p].level = LevelFromName(doc.GetChildAttrib("level"));
                v.loggers[p].exclusive = doc.GetChildAttrib("exclusive") == "true";
            }
    }
    return true;
}

bool CLoggerSetup::Validate(const LoggerSetupValues& v, std::string& error)
{
    if (!ParsePort(v.logPort, "Log Connection port", error))
        return false;
    // Narrower than what ParseConfig takes in: a file with a size of 500 MB can be read, but must
    // be brought down to 400 before it can be written. The first rule broken sets the message, and
    // every branch but the last else falls through to the false at the end.
    if (v.maxFileSize < 1 || v.maxFileSize > 400)
        error = "Max file size: 1 to 400 MB";
    else if (v.maxFilesPerDay < 1 || v.maxFilesPerDay > 20)
        error = "Files per day: 1 to 20";
    else if (v.numberOfDaysToLog < 1 || v.numberOfDaysToLog > 8)
        error = "Days to log: 1 to 8";
    else if (v.logDirectory.empty() && v.logFileName.empty())
        error = "Location: give the folder and the name of the log file (folder/kestrom.log)";
    else if (v.logDirectory.empty())
        error = "Location: give the folder of the log file (folder/" + v.logFileName + ")";
    else if (!LoggerCfgValidDirectory(v.logDirectory))
        error = "Location: the folder \"" + v.logDirectory + "\" may not climb with \"..\"";
    else if (v.logFileName.empty() || !LoggerCfgValidFileName(v.logFileName))
        error = "Location: \"" + v.logFileName + "\" is not a file name";
    else
        return true;
    return false;
}

bool CLoggerSetup::WriteConfig(const LoggerSetupValues& v, std::string& error) const
{
    if (!Validate(v, error))
        return false;
    // Where each named entry stands among the Logger elements after Server.
    int position[kLoggerPrograms] = {-1, -1, -1, -1};
    {
        // This copy serves only to find the positions and is gone before the editor loads its own.
        CXmlDocument doc;
        if (!ReadDoc(m_path, doc, error))
            return false;
        // Finding Server first makes the count start behind it. Entries "Corvane", "Other" and
        // "Tavisk" give the positions -1, 0, -1, 2: unknown names are counted but not recorded,
        // since the editor addresses entries by index.
        if (doc.FindElem("Log") && doc.FindChildElem("Server"))
            for (int index = 0; doc.FindChildElem("Logger"); ++index)
                for (int p = 0; p < kLoggerPrograms; ++p)
                    if (doc.GetChildAttrib("name") == LoggerSetupName(p) && position[p] < 0)
                        position[p] = index;
    }
    CLoggerCfgEditor editor(m_path);
    if (editor.Load() != LoggerCfgResult::Ok)
    {
        error = "Can't read " + m_path + ": " + editor.GetError();
        return false;
    }
    LoggerCfgServerSettings server;
    server.logDirectory = v.logDirectory;
    server.logFileName = v.logFileName;
    server.maxFileSize = v.maxFileSize;
    server.maxFilesPerDay = v.maxFilesPerDay;
    server.numberOfDaysToLog = v.numberOfDaysToLog;
    server.forwardEnable = v.forward;
    server.forwardIp = FormatIpAddress(v.forwardAddress);
    server.forwardPort = std::atoi(v.forwardPort.c_str());
    bool ok = editor.SetLogTarget(FormatIpAddress(v.logAddress), std::atoi(v.logPort.c_str())) &&
              editor.SetServer(server);
    for (int p = 0; ok && p < kLoggerPrograms; ++p)
    {
        // An entry that was read earlier but has since gone from the file is an error, and the
        // return comes before Save.
        if (position[p] < 0)
        {
            if (!v.loggers[p].present)
                continue; // the file never had this entry and the dialog did not show it
            error = m_path + ": no Logger named \"" + std::string(LoggerSetupName(p)) + "\"";
            return false;
        }
        // The loop ends at the first entry the editor refuses, so GetError below still speaks of
        // that one.
        ok = editor.SetLogger(position[p], LoggerSetupName(p), LevelName(v.loggers[p].level), v.loggers[p].exclusive);
    }
    if (!ok)
    {
        error = m_path + ": " + editor.GetError();
        return false;
    }
    const LoggerCfgResult saved = editor.Save();
    if (saved != LoggerCfgResult::Ok)
    {
        error = saved == LoggerCfgResult::CreateFailed ? "Couldn't create the file! (" + editor.GetError() + ")"
                                                       : "Can't write " + m_path + ": " + editor.GetError();
        return false;
    }
    return true;
}

void CLoggerSetup::SplitLocation(const std::string& text, std::string& folder, std::string& name)
{
    // Both kinds of slash count as separators. "logs/kestrom.log" gives "logs" and "kestrom.log";
    // a text that ends in a slash gives an empty name, which Validate refuses.
    const size_t cut = text.find_last_of("/\\");
    if (cut == std::string::npos)
    {
        folder.clear();
        name = text;
        return;
    }
    folder = text.substr(0, cut);
    name = text.substr(cut + 1);
}

std::string CLoggerSetup::JoinLocation(const std::string& folder, const std::string& name)
{
    // The parts are joined with "/", whichever slash SplitLocation cut at.
    return folder.empty() ? name : folder + "/" + name;
}

bool CLoggerSetup::ReadLogForwardEnable(bool& enable, std::string& error) const
{
    CXmlDocument doc;
    if (!ReadDoc(m_path, doc, error))
    {
        error = "Can't find loggerCfg.xml file in current directory!";
        return false;
    }
    if (!doc.FindElem("Log") || !doc.FindChildElem("Server") || !doc.IntoElem())
    {
        error = m_path + ": no Log/Server element";
        return false;
    }
    // A file without LogForward counts as enabled, in line with ParseConfig, where only "false"
    // turns it off.
    enable = !doc.FindChildElem("LogForward") || doc.GetChildAttrib("enable") != "false";
    return true;
}

bool CLoggerSetup::WriteLogForwardEnable(bool enable, std::string& error) const
{
    // Goes straight to the editor without Validate, because just this one switch changes.
    CLoggerCfgEditor editor(m_path);
    const LoggerCfgResult loaded = editor.Load();
    if (loaded == LoggerCfgResult::NotFound)
    {
        error = "Can't find loggerCfg.xml file in current directory!";
        return false;
    }
    // The setter runs only on a file that loaded, and a failure of either step is explained by the
    // editor's own error.
    if (loaded != LoggerCfgResult::Ok || !editor.SetForwardEnable(enable))
    {
        error = m_path + ": " + editor.GetError();
        return false;
    }
    const LoggerCfgResult saved = editor.Save();
    if (saved != LoggerCfgResult::Ok)
    {
        error = "Couldn't create the file! (" + editor.GetError() + ")";
        return false;
    }
    return true;
}

bool CLoggerSetup::ReadLogFilePath(std::string& path, std::string& error) const
{
    LoggerSetupValues v;
    // Uses the full parse, so a Server section that lacks any of its elements gives no path, even
    // if folder and name are there.
    if (!ParseConfig(v, error))
        return false;
    // The parts are joined as the file has them; a relative folder gives a relative path.
    path = JoinLocation(v.logDirectory, v.logFileName);
    return true;
}
