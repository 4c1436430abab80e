// The log receiver: binds the `Log` address of loggerCfg.xml, turns every log record into one line
// stamped with the local time of reception and queues it for the writer.
//
// It blocks on the socket and the stop event together (no polling loop), takes datagrams in
// batches, and at stop empties what the socket already holds before it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "BasicThreadClass.h"
#include "DataPipe.h"
#include "LogClock.h"
#include "LoggerCfgFile.h"
#include "UDPSocket.h"

struct LogReceiveBuffers;

class CLogMsgThread : public CBasicThreadClass
{
public:
    // Datagrams taken per receive call, and the largest datagram taken whole.
    static constexpr unsigned kBatch = 64;
    static constexpr size_t kDatagramBytes = 16384;
    // Kernel buffer asked for the socket, so that bursts outlast a busy moment of the receiver.
    static constexpr int kSocketBufferBytes = 8 * 1024 * 1024;

    explicit CLogMsgThread(CDataPipe* pipe, const CLogClock& clock = SystemLogClock(),
                           std::string configPath = LOGGERCFG_FILE);
    ~CLogMsgThread() override;

    bool ReadConfig();
    bool ClassThreadProc() override;

    // True once the socket is bound and records are taken.
    bool IsUp() const { return m_up.load(); }
    // True when the thread ended because another program holds the log address.
    bool AddressHeld() const { return m_addressHeld.load(); }
    uint16_t BoundPort() const { return m_socket.GetLocalPort(); }
    uint64_t RecordsReceived() const { return m_received.load(); }
    uint64_t DatagramsDropped() const { return m_malformedTotal.load(); }
    // Records the kernel dropped because the socket's buffer was full, as far as seen yet.
    uint64_t SocketDrops() const { return m_socketDropsTotal.load(); }

    int m_socketBufferBytes = kSocketBufferBytes; // set before the start
    CUDPSocket m_socket;
    char m_ip[20] = {};
    uint16_t m_port = 0;
    CDataPipe* m_pipe;

private:
    // Takes what the socket holds now (at most rounds batches); false on a socket failure.
    bool ReceiveBatches(int rounds);
    void ReportMalformed(int64_t nowSeconds);
    // Takes a cumulative drop count of the socket (it only grows, modulo 2^32).
    void NoteSocketDrops(uint32_t cumulative);
    // Reads the socket's drop count now: drops after the last datagram taken show only here.
    void ReadSocketDrops();
    // Writes "N records dropped ..." for socket drops not told yet, at most once a second unless forced.
    void ReportSocketDrops(bool force);
    void PushOwnLine(const std::string& text);

    std::unique_ptr<LogReceiveBuffers> m_buffers;
    const CLogClock& m_clock;
    std::string m_configPath;
    std::atomic<bool> m_up{false};
    std::atomic<bool> m_addressHeld{false};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_malformedTotal{0};
    uint64_t m_malformedUnreported = 0;
    int64_t m_lastReport = 0;
    uint32_t m_socketDrops = 0;         // the kernel's cumulative count, last seen
    uint32_t m_socketDropsReported = 0; // the count the last report went up to
    uint64_t m_socketReportAt = 0;      // monotonic milliseconds: no socket report before
    bool m_dropsMayHide = false;        // datagrams came since the count was last read
    std::atomic<uint64_t> m_socketDropsTotal{0};
};
