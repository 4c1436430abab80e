// Collects the log records this process sends: loggerCfg.xml in the working directory points the
// logger client at a UDP port of the capture's own.
#pragma once

#include "IpcMsg.h"
#include "Logger.h"
#include "UDPSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LogCapture
{
public:
    // Logs as `name` from `level` up while the object lives.
    LogCapture(const std::string& name, const std::string& level)
    {
        m_socket.Bind("127.0.0.1", 0);
        std::ofstream("loggerCfg.xml", std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<Log ip=\"127.0.0.1\" port=\"" << m_socket.GetLocalPort()
            << "\">\n<Logger name=\"" << name << "\" level=\"" << level
            << "\" exclusive=\"false\"/>\n</Log>\n";
        LoggerInit(name.c_str());
        m_thread = std::thread([this] { Run(); });
    }
    ~LogCapture()
    {
        m_stop = true;
        m_thread.join();
        LoggerShutdown();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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
    int Count(const std::string& text) { return static_cast<int>(Lines(text).size()); }
    // True once a record holding text arrived within the time.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Count(text) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Count(text) > 0;
    }
    // Logs a marker and waits for it: every record logged before it has then arrived.
    bool Settle()
    {
        const std::string marker = "-- settle " + std::to_string(++m_markers) + " --";
        KLOG(LOGX_LEVEL_INFO, "%s", marker.c_str());
        return WaitFor(marker, std::chrono::seconds(10));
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

    CUDPSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::thread m_thread;
    int m_markers = 0;
};
