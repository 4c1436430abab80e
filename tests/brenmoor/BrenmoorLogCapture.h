// The log records this process sends as Brenmoor, received on a UDP port of its own: the test
// works in a fresh folder whose loggerCfg.xml points the logger client there.
#pragma once

#include "../common/LogCapture.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Enters a fresh folder before the capture writes its loggerCfg.xml there.
class CBrenmoorLogFolder
{
public:
    CBrenmoorLogFolder()
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "kestrom-bnlog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
        m_old = fs::current_path();
        fs::current_path(m_dir);
    }
    ~CBrenmoorLogFolder()
    {
        std::filesystem::current_path(m_old);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    std::filesystem::path m_dir, m_old;
};

class CBrenmoorLogCapture : private CBrenmoorLogFolder, public LogCapture
{
public:
    CBrenmoorLogCapture() : LogCapture("Brenmoor", "INFO") {}
};
