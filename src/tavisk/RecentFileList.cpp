#include "RecentFileList.h"

#include <algorithm>

void CRecentFileList::Add(const std::string& path)
{
    if (path.empty())
        return;
    Remove(path);
    m_paths.insert(m_paths.begin(), path);
    if (m_paths.size() > m_size)
        m_paths.resize(m_size);
}

void CRecentFileList::Remove(const std::string& path)
{
    m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end());
}

void CRecentFileList::Load(const std::vector<std::string>& paths)
{
    m_paths.clear();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        Add(*it);
}

std::string CRecentFileList::MenuText(size_t index, const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A '&' of the name is shown, not taken as the entry's shortcut.
    std::string shown;
    for (char c : name)
    {
        if (c == '&')
            shown += '&';
        shown += c;
    }
    // Appended piece by piece: GCC 12 takes the chained operator+ for an overlapping copy at -O2.
    std::string text = "&";
    text += std::to_string(index + 1);
    text += ' ';
    text += shown;
    return text;
}
