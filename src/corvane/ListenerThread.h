// Accepts the broker's pipe connections: each starts with a bare CreateDataPipe request, which
// becomes a data pipe (or an audio service) registered with the mux thread; a request that cannot be
// served is answered with "<Fail/>" and closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "MuxServices.h"
#include "SocketThreadClass.h"

class AATMuxThread;

struct AudioPipeRequest
{
    int programID = 0;
    int codecMode = 0;
    int genreID = 0;
    bool ca = false;
    int coreChannel = -1; // 0-based
    int corePduSize = 0;
    int enhancedChannel = -1;
    int enhancedPduSize = 0;
};

// Makes the audio pipe of a checked request on the given connection; null (connection untouched)
// when it cannot. The pipe sets socketTaken once its thread owns the connection; until then a
// refusal is still answered on it.
using AudioServiceFactory = std::function<std::unique_ptr<IMuxAudioService>(
    const AudioPipeRequest&, int socket, const std::shared_ptr<std::atomic<bool>>& socketTaken)>;

class ListenerThread : public CSocketThreadClass
{
public:
    static constexpr int kMaxRequest = 1024;

    ListenerThread(AATMuxThread& mux, const sockaddr_in& address, uint32_t requestWaitMs = 2000);
    ~ListenerThread() override;

    void SetAudioServiceFactory(AudioServiceFactory factory) { m_audioFactory = std::move(factory); }
    // False once the thread found it could not bind or listen.
    bool IsListening() const { return m_listening; }
    uint16_t BoundPort() const { return m_boundPort; }

    bool ClassThreadProc() override;

    bool ProcessConnection(int socket);
    // socketTaken turns true once a pipe's thread owns the connection.
    bool ProcessRequest(const std::string& request, int socket,
                        const std::shared_ptr<std::atomic<bool>>& socketTaken);
    // dataConfig: the request's DataConfig node.
    bool CreateDataService(const void* dataConfig, int socket, bool ca, int caLevel,
                           const std::shared_ptr<std::atomic<bool>>& socketTaken);
    bool CreateAudioService(const std::string& request, int socket, int genreID, bool ca,
                            const std::shared_ptr<std::atomic<bool>>& socketTaken);

private:
    bool IsBrokerPeer(const sockaddr_in& peer) const;

    AATMuxThread& m_mux;
    sockaddr_in m_address;
    uint32_t m_requestWaitMs;
    AudioServiceFactory m_audioFactory;
    bool m_listening = false;
    uint16_t m_boundPort = 0;
};
