// The File menu's recent-file list: the last files opened or saved, newest first, each once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CRecentFileList
{
public:
    static constexpr size_t kDefaultSize = 4;

    explicit CRecentFileList(size_t size = kDefaultSize) : m_size(size) {}

    // Puts the path first; an entry already listed moves up, the oldest falls off the end.
    void Add(const std::string& path);
    void Remove(const std::string& path);
    // Takes a stored list as it was saved (empty entries and repeats are passed over).
    void Load(const std::vector<std::string>& paths);
    const std::vector<std::string>& Paths() const { return m_paths; }
    // "&1 name" as the menu shows an entry: the file name alone.
    static std::string MenuText(size_t index, const std::string& path);

private:
    size_t m_size;
    std::vector<std::string> m_paths;
};
