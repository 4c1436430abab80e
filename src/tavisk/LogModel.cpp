/*
 * Received text is cut into lines, each given the level class that decides its colour, and kept in
 * one list that can be searched, refilled from a file and saved. AddLogLine feeds the pieces to
 * Append, and LoadFile takes the same way, so both share the level carry-over and the line limit.
 * Erase resets the list, its count and the find start together. The inbox guards its texts with a
 * mutex; the model has no lock of its own.
 */
#include "LogModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

TaviskRgb TaviskLevelColour(int levelClass)
{
    switch (levelClass)
    {
    case kLevelError:
        return {255, 0, 51};
    case kLevelWarning:
        return {204, 153, 0};
    case kLevelDebug:
        return {0, 0, 0};
    default:
        return {0, 0, 255};
    }
}

int TaviskLevelOfLine(const std::string& line)
{
    // Offset 14 must exist, hence the 15 characters: in "12:34:56.789:E:" the colons stand at 12
    // and 14 and the E at 13.
    if (line.size() < 15 || line[12] != ':' || line[14] != ':')
        return -1;
    switch (line[13])
    {
    case 'E':
        return kLevelError;
    case 'W':
        return kLevelWarning;
    case 'I':
        return kLevelInfo;
    case 'D':
        return kLevelDebug;
    default:
        return -1;
    }
}

void CLogInbox::Push(std::string text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_texts.push_back(std::move(text));
}

std::vector<std::string> CLogInbox::TakeAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> out;
    out.swap(m_texts);
    return out;
}

void CLogModel::Append(std::string line)
{
    // A line without the level pattern continues the record before it, so it takes its colour
    // from the line before in the list (not from whatever was painted last).
    const int level = TaviskLevelOfLine(line);
    // Erase leaves m_lastLevel alone, so a continuation line that arrives after an emptying still
    // gets the level of the last record.
    if (level >= 0)
        m_lastLevel = level;
    m_lines.push_back({std::move(line), m_lastLevel});
    ++m_lineCount;
}

bool CLogModel::AddLogLine(const std::string& text)
{
    size_t pos = 0;
    const size_t end = text.size();
    // "a\r\n\r\nb" gives "a", an empty line and "b"; an empty text gives one empty line.
    for (;;)
    {
        size_t stop = text.find_first_of("\r\n", pos);
        if (stop == std::string::npos)
            stop = end;
        Append(text.substr(pos, stop - pos));
        if (stop >= end)
            break;
        // One CR LF, CR or LF ends the piece; nothing after the last ending makes no line.
        pos = stop + 1;
        if (text[stop] == '\r' && pos < end && text[pos] == '\n')
            ++pos;
        if (pos >= end)
            break;
    }
    // Checked once the whole text is in: with a limit of 100, a text that brings the count to 101
    // empties the list, its own lines included.
    if (m_lineCount > m_limit)
    {
        Erase();
        return true;
    }
    return false;
}

void CLogModel::Erase()
{
    m_lines.clear();
    m_lineCount = 0;
    m_findStart = 0;
    ++m_generation;
}

int CLogModel::FindNext(const std::string& text)
{
    if (m_lines.empty() || text.empty())
        return -1;
    const size_t start = m_findStart < m_lines.size() ? m_findStart : 0;
    for (size_t n = 0; n < m_lines.size(); ++n)
    {
        // With 5 lines and a start of 3 the order is 3, 4, 0, 1, 2.
        const size_t i = (start + n) % m_lines.size();
        if (m_lines[i].text.find(text) != std::string::npos)
        {
            m_findStart = i + 1 < m_lines.size() ? i + 1 : 0;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CLogModel::LoadFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "Can't open " + path + ": " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0)
        return true;
    // A limit of 1000 gives the last 100000 bytes; the first line read may then be the rest of one
    // cut in two.
    const std::streamoff tail = static_cast<std::streamoff>(m_limit) * 100;
    in.seekg(size > tail ? size - tail : 0);
    Erase();
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        AddLogLine(line);
    }
    if (in.bad())
    {
        error = "Reading " + path + " failed";
        return false;
    }
    return true;
}

bool CLogModel::SaveTo(const std::string& path, std::string& error) const
{
    if (path.empty())
    {
        error = "No file name given";
        return false;
    }
    // Device and inode are compared, not names, so a link to the live log or another spelling of
    // its path is caught too.
    if (!m_liveLogPath.empty())
    {
        struct stat a{}, b{};
        if (::stat(path.c_str(), &a) == 0 && ::stat(m_liveLogPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
        {
            error = path + " is the logging service's current log file; save to another file";
            return false;
        }
    }
    std::string temp = path + ".XXXXXX";
    // mkstemp fills in the X's of temp itself. The file lies in the target's folder, which keeps
    // the rename within one file system.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        error = "Can't create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string out;
    for (const Line& line : m_lines)
        out += line.text + "\n";
    size_t done = 0;
    while (done < out.size())
    {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = "Writing " + path + " failed: " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    // close can still report a write error, so it has to succeed before the rename replaces the
    // target.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
    {
        error = "Can't write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
