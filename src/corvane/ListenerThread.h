// Accepts the broker's pipe connections: each starts with a bare CreateDataPipe request, which
// becomes a data pipe (or an audio service) registered with the mux thread; a request that cannot be
// served is answered with "<Fail/>" and closed.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "MuxServices.h"
#include "PipeRequest.h"
#include "SocketThreadClass.h"

class AATMuxThread;

// Makes the audio pipe of a checked request on the given connection; null (connection untouched)
// when it cannot. The pipe sets socketTaken once its thread owns the connection; until then a
// refusal is still answered on it.
using AudioServiceFactory = std::function<std::unique_ptr<IMuxAudioService>(
    const AudioPipeRequest&, int socket, const std::shared_ptr<std::atomic<bool>>& socketTaken)>;

class ListenerThread : public CSocketThreadClass
{
public:
    static constexpr int kMaxRequest = 1024;
    // Connections waiting for their request at once; beyond it the oldest is dropped.
    static constexpr size_t kMaxWaiting = 64;

    ListenerThread(AATMuxThread& mux, const sockaddr_in& address, uint32_t requestWaitMs = 2000);
    ~ListenerThread() override;

    void SetAudioServiceFactory(AudioServiceFactory factory) { m_audioFactory = std::move(factory); }
    // Binds and listens, so that the port is held before Corvane speaks to anyone; the thread
    // serves it once started (and opens it itself when this was not called). False, with the
    // reason in OpenError, when the port cannot be had.
    bool Open();
    const std::string& OpenError() const { return m_openError; }
    // True when Open failed because another program holds the port.
    bool PortHeld() const { return m_openErrno == EADDRINUSE; }
    // False once the thread found it could not bind or listen.
    bool IsListening() const { return m_listening; }
    uint16_t BoundPort() const { return m_boundPort; }

    bool ClassThreadProc() override;

    // socketTaken turns true once a pipe's thread owns the connection.
    bool ProcessRequest(const std::string& request, int socket,
                        const std::shared_ptr<std::atomic<bool>>& socketTaken);
    bool CreateDataService(const DataPipeSettings& settings, int socket,
                           const std::shared_ptr<std::atomic<bool>>& socketTaken);
    bool CreateAudioService(const AudioPipeRequest& request, int socket,
                            const std::shared_ptr<std::atomic<bool>>& socketTaken);

private:
    bool IsBrokerPeer(const sockaddr_in& peer) const;
    static bool AcceptFilter(int fd, const sockaddr_in& peer, void* self);

    AATMuxThread& m_mux;
    // Why the request being served was refused, when the cause is known (listener thread only).
    std::string m_refusal;
    sockaddr_in m_address;
    uint32_t m_requestWaitMs;
    AudioServiceFactory m_audioFactory;
    std::atomic<bool> m_listening{false};
    std::string m_openError;
    int m_openErrno = 0;
    uint16_t m_boundPort = 0;
};
