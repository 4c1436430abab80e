// The user-configuration file "KUC_<date>.xml": one KestromUserConfiguration element as the
// database gives it. It carries password hashes, so it is written private to its owner.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// Files above this size are refused whole rather than read in part.
constexpr size_t kMaxConfigurationFile = 64u << 20;

// Writes text as the whole file (mode 0600, through a temporary file renamed into place, so a
// failure leaves an existing file as it was). False with the reason in *error.
bool WriteConfigurationFile(const std::string& path, const std::string& text, std::string* error);

// Reads the whole file: its non-empty lines joined without line breaks. False with the reason
// in *error ("ERROR: File not found: <path>", or the size limit, or the system's reason).
bool LoadConfigurationFile(const std::string& path, std::string& text, std::string* error);

// "KUC_%s.xml" and "KESTROM_DB_2_0%s.db" with the local date as "%B_%d_%Y".
std::string DefaultConfigurationFileName(std::time_t when);
std::string DefaultBackupFileName(std::time_t when);

// True when path names an existing file that is not a folder.
bool IsExistingFile(const std::string& path);

// Writes through a temporary file beside path, renamed into place once complete; shared by the
// configuration file and the backups. The temporary file is private (0600).
class CAtomicFile
{
public:
    explicit CAtomicFile(std::string path) : m_path(std::move(path)) {}
    ~CAtomicFile(); // removes the temporary file unless committed
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    // Creates the temporary file; its path is TempPath(). The descriptor stays open for Write.
    bool Create(std::string* error);
    const std::string& TempPath() const { return m_temp; }
    bool Write(const std::string& bytes, std::string* error);
    // Flushes the temporary file to disk and renames it over the target.
    bool Commit(std::string* error);

private:
    std::string m_path, m_temp;
    int m_fd = -1;
    bool m_committed = false;
};
