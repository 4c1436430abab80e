// A private folder per test, which is also the run directory of the named locks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Makes a fresh folder under /tmp, points KESTROM_RUN_DIR at its locks subfolder and deletes the
// tree on destruction, while two helpers move whole files as text.
class TaviskTempDir
{
public:
    TaviskTempDir()
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/tavisk-test-XXXXXX";
        m_path = ::mkdtemp(pattern);
        std::filesystem::create_directories(m_path + "/locks");
        ::setenv("KESTROM_RUN_DIR", (m_path + "/locks").c_str(), 1);
    }
    ~TaviskTempDir()
    {
        // With an error code, remove_all reports failure without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path)
{
    // A file that does not exist yet reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
