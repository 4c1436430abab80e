/*
 * Writes and reads configuration files and supplies default file names. A write goes through
 * CAtomicFile: Create, Write and Commit must run in that order, and the target path changes only
 * at the rename in Commit, so a failure before it leaves an existing file as it was. Loading
 * checks the size limit and hands back the text with its line breaks taken out. Failures are
 * reported as text built from errno.
 */
#include "UserConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string Reason(const std::string& path, int err)
{
    if (err == ENOENT)
        return "ERROR: File not found: " + path;
    return "ERROR: " + path + ": " + std::strerror(err);
}

// Builds the name from the local date: KUC_ and .xml on 5 March 2024 give KUC_March_05_2024.xml in
// an English locale.
std::string DateName(const char* prefix, const char* suffix, std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char date[64];
    std::strftime(date, sizeof date, "%B_%d_%Y", &local);
    return std::string(prefix) + date + suffix;
}

std::string Folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

std::string DefaultConfigurationFileName(std::time_t when)
{
    return DateName("KUC_", ".xml", when);
}

std::string DefaultBackupFileName(std::time_t when)
{
    return DateName("KESTROM_DB_2_0", ".db", when);
}

bool IsExistingFile(const std::string& path)
{
    struct stat st
    {
    };
    // Whatever is not a directory counts, so a device or pipe does too.
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

CAtomicFile::~CAtomicFile()
{
    if (m_fd >= 0)
        close(m_fd);
    // Without a successful Commit the temporary file is removed, whichever step failed.
    if (!m_committed && !m_temp.empty())
        unlink(m_temp.c_str());
}

bool CAtomicFile::Create(std::string* error)
{
    // The temporary file lies beside the target because rename cannot cross file systems.
    std::string pattern = m_path + ".tmp-XXXXXX";
    m_fd = mkstemp(pattern.data()); // mode 0600
    if (m_fd < 0)
    {
        if (error)
            *error = Reason(Folder(m_path), errno);
        return false;
    }
    m_temp = pattern;
    return true;
}

bool CAtomicFile::Write(const std::string& bytes, std::string* error)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // write may take only part of the bytes: if 4096 of 10000 go out, the next turn offers the
        // remaining 5904. EINTR is a plain retry.
        ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (error)
                *error = Reason(m_path, errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CAtomicFile::Commit(std::string* error)
{
    // With no open descriptor the temporary file is opened again by name; fsync flushes the file's
    // data whichever descriptor it gets.
    int fd = m_fd >= 0 ? m_fd : open(m_temp.c_str(), O_RDONLY | O_CLOEXEC);
    m_fd = -1;
    bool synced = fd >= 0 && fsync(fd) == 0;
    // Saved now, because close may overwrite errno.
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (!synced)
    {
        if (error)
            *error = Reason(m_path, err);
        return false;
    }
    // The data is on disk before the rename, so after a crash the target name does not point to a
    // half-written file. rename replaces an existing target in one step.
    if (rename(m_temp.c_str(), m_path.c_str()) != 0)
    {
        if (error)
            *error = Reason(m_path, errno);
        return false;
    }
    m_committed = true;
    // The rename itself must survive a power cut.
    int dir = open(Folder(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        // By now the new file is in place, so a failure here does not turn the result into false.
        fsync(dir);
        close(dir);
    }
    return true;
}

bool WriteConfigurationFile(const std::string& path, const std::string& text, std::string* error)
{
    CAtomicFile file(path);
    return file.Create(error) && file.Write(text, error) && file.Commit(error);
}

bool LoadConfigurationFile(const std::string& path, std::string& text, std::string* error)
{
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (error)
            *error = Reason(path, errno);
        return false;
    }
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
    {
        // open accepts a directory for reading, so it is refused here. If fstat failed, st is
        // still zero and errno gives the reason.
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        if (error)
            *error = Reason(path, err);
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxConfigurationFile)
    {
        close(fd);
        if (error)
            *error = "ERROR: File too large: " + path + " (" + std::to_string(st.st_size) +
                     " bytes; a user configuration file holds at most " +
                     std::to_string(kMaxConfigurationFile) + ")";
        return false;
    }
    std::string whole;
    char buffer[65536];
    for (;;)
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int err = errno;
            close(fd);
            if (error)
                *error = Reason(path, err);
            return false;
        }
        if (n == 0)
            break;
        whole.append(buffer, static_cast<size_t>(n));
        // Checked again while reading, because the file may grow after fstat or be of a kind that
        // reports no size.
        if (whole.size() > kMaxConfigurationFile)
        {
            close(fd);
            if (error)
                *error = "ERROR: File too large: " + path;
            return false;
        }
    }
    close(fd);
    // Lines joined without their breaks, blank lines dropped: the file is one element, maybe
    // spread over lines by an editor.
    size_t start = 0;
    while (start <= whole.size())
    {
        size_t end = whole.find('\n', start);
        if (end == std::string::npos)
            end = whole.size();
        size_t stop = end;
        if (stop > start && whole[stop - 1] == '\r')
            --stop;
        // Nothing is put in place of a break: "<a>", an empty line and "</a>" become "<a></a>". A
        // line holding only spaces keeps them.
        text.append(whole, start, stop - start);
        start = end + 1;
    }
    return true;
}
