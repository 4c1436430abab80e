// Helpers of the mux tests: a fresh directory per test, the simulated Tarvex as a child process,
// the log capture, a frame-number receiver and service doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AATMuxThread.h"
#include "ContentQue.h"
#include "Hdlc.h"
#include "MuxServices.h"
#include "UDPSocket.h"

#include "../common/LogCapture.h"

// POSIX leaves the declaration of environ to the program. SimProcess::Start hands it to
// posix_spawn, so the child also inherits the KESTROM_RUN_DIR that a live TempDir has set.
extern char** environ;

namespace muxtest
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls done at intervals of 10 ms, on the steady clock so that a change of the system time does
// not alter the wait. A done with side effects, such as the waitpid in SimProcess::Wait, must
// allow for repeated calls.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline: it catches a condition that came true during the last
    // sleep, and makes sure that done runs at least once even with a limit of zero.
    return done();
}

inline void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Two lower-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff". Empty input gives
// "-", so the result is a word that stream extraction can read as a field.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes)
    {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s.empty() ? "-" : s;
}

// A fresh working directory; the process works inside it while the object lives.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrom-mux-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
        m_old = fs::current_path();
        fs::current_path(m_path);
        ::setenv("KESTROM_RUN_DIR", m_path.c_str(), 1);
    }
    ~TempDir()
    {
        // Leave the directory before it is deleted, or the process would stand in a removed one.
        // The error_code form of remove_all keeps a failed delete from throwing out of the
        // destructor.
        fs::current_path(m_old);
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
    fs::path m_old;
};

// Receives the frame-number datagrams that go to camPort.
class CamReceiver
{
public:
    CamReceiver()
    {
        // Port 0 lets the system pick a free port. Binding comes before the thread starts, so
        // Port() can be asked as soon as the object exists.
        m_socket.Bind("127.0.0.1", 0);
        m_thread = std::thread(
            [this]
            {
                uint8_t buf[64];
                while (!m_stop)
                {
                    int n = m_socket.Receive(buf, sizeof(buf), 0, 50000);
                    // Zero or less means no datagram; going back to the loop test is what lets the
                    // thread notice m_stop and end.
                    if (n <= 0)
                        continue;
                    std::lock_guard<std::mutex> g(m_lock);
                    // Four bytes are a frame number, low byte first: 2C 01 00 00 gives 300. A
                    // datagram of another length is counted in m_bad and leaves the list alone.
                    if (n == 4)
                        m_alfns.push_back(static_cast<uint32_t>(buf[0]) | buf[1] << 8 | buf[2] << 16 |
                                          static_cast<uint32_t>(buf[3]) << 24);
                    else
                        m_bad++;
                }
            });
    }
    ~CamReceiver()
    {
        // The flag goes first, as the loop ends on it and the join waits for the loop. After the
        // join the members the thread used can be destroyed.
        m_stop = true;
        m_thread.join();
    }
    uint16_t Port() const { return m_socket.GetLocalPort(); }
    std::vector<uint32_t> Alfns()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_alfns;
    }
    int Bad()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bad;
    }

private:
    CUDPSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<uint32_t> m_alfns;
    int m_bad = 0;
    std::thread m_thread;
};

struct SimFrame
{
    int ch = 0, alfn = 0, bc = 0, pdus = 0, audio = 0, rls = 0;
    bool empty = false;
};

struct SimHdlc
{
    int ch = 0, stream = 0, port = 0, seq = 0;
    std::string data;
};

struct SimAudio
{
    int program = 0, stream = 0;
    std::string data;
};

struct SimReport
{
    // Set by the "end" line. A report that is absent or stops before that line leaves it false, so
    // check it before relying on the counts.
    bool complete = false;
    bool decoderMissing = false;
    int connections = 0, requests = 0, responses = 0, empty = 0, unanswered = 0;
    std::vector<std::vector<int>> registrations;
    std::vector<SimFrame> frames;
    std::vector<SimHdlc> hdlc;
    std::vector<SimAudio> audio;
    std::vector<std::string> errors;

    std::string ErrorText() const
    {
        std::string s;
        for (auto& e : errors)
            s += e + "\n";
        return s;
    }
};

// The first word of a line chooses the record; an unknown one is skipped. Fields are taken by
// position: k swallows the label before a value without checking it, so the order here must match
// the order in the file. An absent file gives a report with its defaults.
inline SimReport ParseReport(const fs::path& file)
{
    SimReport r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream is(line);
        std::string word, k;
        is >> word;
        if (word == "end")
            r.complete = true;
        else if (word == "decoder")
            r.decoderMissing = true;
        else if (word == "connections")
            is >> r.connections;
        else if (word == "requests")
            is >> r.requests;
        else if (word == "responses")
            is >> r.responses;
        else if (word == "empty")
            is >> r.empty;
        else if (word == "unanswered")
            is >> r.unanswered;
        else if (word == "registration")
        {
            std::vector<int> regs;
            int c;
            while (is >> c)
                regs.push_back(c);
            r.registrations.push_back(regs);
        }
        else if (word == "frame")
        {
            SimFrame f;
            is >> k >> f.ch >> k >> f.alfn >> k >> f.bc >> k;
            // The fourth label decides the form of the line: "empty" ends it and leaves the counts
            // at 0, while another word is the label of pdus and the remaining counts follow.
            if (k == "empty")
                f.empty = true;
            else
                is >> f.pdus >> k >> f.audio >> k >> f.rls;
            r.frames.push_back(f);
        }
        else if (word == "hdlc")
        {
            SimHdlc h;
            is >> k >> h.ch >> k >> h.stream >> k >> h.port >> k >> h.seq >> k >> h.data;
            r.hdlc.push_back(h);
        }
        else if (word == "audio")
        {
            SimAudio a;
            is >> k >> a.program >> k >> a.stream >> k >> a.data;
            r.audio.push_back(a);
        }
        else if (word == "error")
            r.errors.push_back(line.substr(6));
    }
    return r;
}

// tarvex-sim as a child process on a port of its own.
class SimProcess
{
public:
    // Asks the simulator for port 0 and learns the port it took from a file, waiting up to 10
    // seconds for it. The directory must not hold a sim-port.txt from an earlier start, as its
    // mere presence ends the wait. False means that the spawn failed, the file did not come in
    // time or it gave no port. After a timeout m_pid is still set, so the destructor ends the
    // child.
    bool Start(const fs::path& dir, const std::vector<std::string>& args)
    {
        m_report = dir / "sim-report.txt";
        fs::path portFile = dir / "sim-port.txt";
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(KESTROM_SOURCE_DIR) + "/tools/tarvex/tarvex_sim.py",
            "--port",           "0",
            "--port-file",      portFile.string(),
            "--report",         m_report.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // posix_spawn wants writable char pointers with a null at the end. They point into the
        // strings of argv, so they are taken after the last insert, which could move those
        // strings.
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        m_log = dir / "sim-stderr.txt";
        std::string log = m_log.string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            // After a failed spawn the value left in m_pid is unspecified; -1 keeps Wait and the
            // destructor from acting on it.
            m_pid = -1;
            return false;
        }
        if (!WaitUntil([&] { return fs::exists(portFile); }, 10000ms))
            return false;
        std::ifstream in(portFile);
        int port = 0;
        in >> port;
        m_port = static_cast<uint16_t>(port);
        return m_port != 0;
    }
    uint16_t Port() const { return m_port; }
    // True once the simulator ended by itself within the time.
    bool Wait(std::chrono::milliseconds limit)
    {
        if (m_pid <= 0)
            return true;
        bool ended = WaitUntil(
            [&]
            {
                int status = 0;
                pid_t r = ::waitpid(m_pid, &status, WNOHANG);
                if (r == m_pid)
                {
                    // The child is reaped, so its number may go to another process; forgetting it
                    // keeps the destructor from killing that one. With WNOHANG a running child
                    // gives 0 and the poll goes on.
                    m_pid = -1;
                    return true;
                }
                return false;
            },
            limit);
        return ended;
    }
    SimReport Report() const { return ParseReport(m_report); }
    // True once the simulator's log holds the text, within the time.
    bool Logged(const std::string& text, std::chrono::milliseconds limit) const
    {
        return WaitUntil(
            [&]
            {
                std::ifstream in(m_log);
                std::stringstream all;
                all << in.rdbuf();
                return all.str().find(text) != std::string::npos;
            },
            limit);
    }
    ~SimProcess()
    {
        // True when the child has not been reaped, for example because a test ended early. SIGKILL
        // cannot be caught, so the blocking waitpid after it returns and no zombie is left.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    fs::path m_report;
    fs::path m_log;
};

struct ChannelConfig
{
    int id = 1;
    int total = 0;
    int stream = 0;
    int packet = 0;
    int fixed = -1; // -1: no FixedSize element
};

// Without programs the document lists no services, and the mux takes every program whose channel
// it carries; with them, it carries those audio programs only.
inline std::string ConfigurationText(int mode, const std::vector<ChannelConfig>& channels,
                                     const std::vector<int>& programs = {})
{
    std::string s = "<Configuration id=\"1\" mode=\"" + std::to_string(mode) + "\" modeName=\"MP" +
                    std::to_string(mode) + "\"><Channels>";
    for (auto& c : channels)
    {
        s += "<Channel id=\"" + std::to_string(c.id) + "\" name=\"P" + std::to_string(c.id) +
             "\"><TotalSize>9000</TotalSize>";
        // Zero is a real value here and writes the element; a negative number leaves it out.
        if (c.fixed >= 0)
            s += "<FixedSize>" + std::to_string(c.fixed) + "</FixedSize>";
        s += "<MPASize>0</MPASize><SPSSize>0</SPSSize><DataSize><TotalSize>" + std::to_string(c.total) +
             "</TotalSize><StreamSize>" + std::to_string(c.stream) + "</StreamSize><PacketSize>" +
             std::to_string(c.packet) + "</PacketSize></DataSize></Channel>";
    }
    if (programs.empty())
        return s + "</Channels></Configuration>";
    s += "</Channels><Services>";
    // The service id is 100 plus the program: program 2 gives id 102 with progID 2.
    for (int p : programs)
        s += "<Service id=\"" + std::to_string(100 + p) + "\" type=\"audio\" progID=\"" + std::to_string(p) + "\"/>";
    return s + "</Services></Configuration>";
}

inline void WriteKestromCfg(const fs::path& path, uint16_t camPort)
{
    WriteFile(path, "<?xml version=\"1.0\"?>\n<KVB><Tarvex ip=\"127.0.0.1\"/><BN port=\"1010\" camPort=\"" +
                        std::to_string(camPort) + "\"/></KVB>\n");
}

// A data service without a thread: the test queues its frames.
class FakeDataPipe : public CMuxDataPipe
{
public:
    FakeDataPipe(int channel, int bw, int port, int streamType = 0)
        : CMuxDataPipe(channel, bw, port, streamType, false)
    {
    }
    ~FakeDataPipe() override
    {
        // The flag is shared with the test and outlives the pipe, so a test can see that the
        // object is gone. Left null, nothing is reported.
        if (destroyed)
            *destroyed = true;
    }
    bool StartPipe() override { return startResult; }
    // Ignores its argument and answers at once. With stuck set it returns false without calling
    // SetStopped; clearing stuck lets a later call succeed.
    bool StopPipe(uint32_t) override
    {
        if (stuck)
            return false;
        SetStopped();
        return true;
    }
    void SetAlfn(uint32_t alfn) override { lastAlfn = alfn; }
    uint16_t FrameSequence() const override { return m_sequence; }
    void SetFrameSequence(uint16_t sequence) override { m_sequence = sequence; }

    // Frames one packet the way the pipe thread does and queues it; returns the payload.
    std::vector<uint8_t> QueuePacket(const std::vector<uint8_t>& payload)
    {
        HdlcFrameHeader h;
        h.port = static_cast<uint16_t>(Port());
        // The frame carries the number that FrameSequence() gave before the call, starting at 1;
        // after 65535 the counter goes on at 0.
        h.sequence = m_sequence++;
        h.payload = payload.data();
        h.payloadLength = payload.size();
        std::vector<uint8_t> frame(hdlc_frame_length(h));
        // The arguments are evaluated before resize runs, so the frame is built in the full buffer
        // and then cut to the length the builder returns.
        frame.resize(hdlc_build_frame(h, frame.data(), frame.size()));
        QueueFrame(std::move(frame));
        return payload;
    }

    bool startResult = true;
    std::atomic<bool> stuck{false}; // a thread that does not end when asked
    std::shared_ptr<std::atomic<bool>> destroyed;
    std::atomic<uint32_t> lastAlfn{0};

private:
    uint16_t m_sequence = 1;
};

// An audio service without a thread: the test fills its PDU queue.
class FakeAudioService : public IMuxAudioService
{
public:
    FakeAudioService(int program, int core, int enhanced, int pduSize, int lowWater = 0)
        : m_program(program), m_core(core), m_enhanced(enhanced), m_pduSize(pduSize), m_queue(lowWater)
    {
    }
    int ProgramNumber() const override { return m_program; }
    int CoreChannel() const override { return m_core; }
    int EnhancedChannel() const override { return m_enhanced; }
    int CorePduSize() const override { return m_pduSize; }
    void SetConfigMode(int mode) override { configMode = mode; }
    void SetAlfn(uint32_t alfn, uint32_t) override
    {
        lastAlfn = alfn;
        // Called by the mux thread while it builds a response: a stall of the process there.
        if (const int ms = stallOnceMs.exchange(0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void ResetRunningAlfn() override { ++resets; }
    ContentQue& PduQueue() override { return m_queue; }
    bool StartService() override { return startResult; }
    bool StopService(uint32_t) override
    {
        ++stops;
        m_queue.SetPipeEnded(true);
        return true;
    }
    void MarkForReconnect() override { ++reconnectMarks; }
    void SendReconnect() override { ++reconnects; }
    void NoteOnAir(bool) override
    {
        ++onAir;
        if (onAirSink)
            ++*onAirSink;
    }
    void NoteLost(bool, const std::string& why) override
    {
        ++lost;
        std::lock_guard<std::mutex> g(lostLock);
        lostWhy = why;
    }
    void EndForFault(const std::string& reason) override { faults.push_back(reason); }

    bool startResult = true;
    // Milliseconds for one stall: SetAlfn swaps the value for 0 as it reads it, so the next call
    // sleeps and later ones do not until it is set again.
    std::atomic<int> stallOnceMs{0};
    std::atomic<int> lost{0};
    std::mutex lostLock;
    std::string lostWhy;
    std::atomic<int> onAir{0};
    // Outlives the service: the mux ends a replaced one.
    std::atomic<int>* onAirSink = nullptr;
    std::vector<std::string> faults;
    std::atomic<int> configMode{0};
    std::atomic<uint32_t> lastAlfn{0};
    std::atomic<int> resets{0}, stops{0}, reconnectMarks{0}, reconnects{0};

private:
    int m_program, m_core, m_enhanced, m_pduSize;
    ContentQue m_queue;
};

} // namespace muxtest
