// The log records this process sends as Brenmoor, received on a UDP port of its own: the test
// works in a fresh folder whose loggerCfg.xml points the logger client there.
#pragma once

#include "IpcMsg.h"
#include "Logger.h"
#include "UDPSocket.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CBrenmoorLogCapture
{
public:
    CBrenmoorLogCapture()
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "kestrom-bnlog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
        m_old = fs::current_path();
        fs::current_path(m_dir);
        m_socket.Bind("127.0.0.1", 0);
        std::ofstream("loggerCfg.xml")
            << "<?xml version=\"1.0\"?>\n<Log ip=\"127.0.0.1\" port=\"" << m_socket.GetLocalPort()
            << "\">\n<Logger name=\"Brenmoor\" level=\"INFO\" exclusive=\"false\"/>\n</Log>\n";
        LoggerInit("Brenmoor");
        m_thread = std::thread([this] { Run(); });
    }
    ~CBrenmoorLogCapture()
    {
        m_stop = true;
        m_thread.join();
        LoggerShutdown();
        std::filesystem::current_path(m_old);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // The records that arrived so far holding text.
    std::vector<std::string> Lines(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::string> found;
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Logs a marker and waits for it: every record logged before it has then arrived.
    bool Settle()
    {
        const std::string marker = "-- settle " + std::to_string(++m_markers) + " --";
        KLOG(LOGX_LEVEL_INFO, "%s", marker.c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (!Lines(marker).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void Run()
    {
        std::vector<uint8_t> buf(70000);
        while (!m_stop)
        {
            int n = m_socket.Receive(buf.data(), static_cast<int>(buf.size()), 0, 50000);
            if (n <= static_cast<int>(IPC_MSG_SIZE) + 3)
                continue;
            std::string text(reinterpret_cast<char*>(&buf[IPC_MSG_SIZE + 1]),
                             static_cast<size_t>(n) - IPC_MSG_SIZE - 3);
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(text);
        }
    }

    std::filesystem::path m_dir, m_old;
    CUDPSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::thread m_thread;
    int m_markers = 0;
};
