// One service client's session: OpenSession, the pipe into Corvane (CreateDataPipe), then the
// relay: Corvane's GetData go to the client inside content:Command, the client's bytes go to
// Corvane unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <pugixml.hpp>

#include "BrenmoorExtensions.h"
#include "CmsPayloads.h"
#include "Framing.h"
#include "SessionThread.h"

class CMS;
class CmsQueue;
class SXPMessage;

struct SDataPipeConfig
{
    int32_t serviceId = 0;
    std::string name;
    std::string serviceType; // "audio" or "data"
    std::string applicationType;
    int32_t genreId = 0;
    // data services
    int32_t channelId = 0;
    int32_t bandwidth = 0;
    int32_t interleave = 0;
    int32_t parity = 0;
    int32_t priority = 0;
    int32_t destinationService = 0;
    std::string qosType;
    // audio services: stream 0 core, 1 enhanced
    int32_t programId = 0;
    int32_t codecMode = 0;
    struct
    {
        int32_t channelId = 0;
        int32_t pduSize = 0;
    } streams[2];
    std::string protocol;
    // where the conditional-access manager knows the service
    std::string caServiceProviderId;
    int32_t caServiceId = 0;
    int32_t broadcastUnitId = 0;
};

constexpr int DATAPIPE_BUFFER = 9216;
constexpr int32_t AUDIO_EXPECT_BW = 8192;

class CDataPipeThread : public CSessionThread
{
public:
    // ownServiceId: the service of the logged-in account; the client may open only that one.
    CDataPipeThread(int32_t accountId, std::string address, CMS* cms, CProductDatabase* db,
                    std::string sessionKey, int clientSocket, std::string cmsAddress, int32_t ownServiceId);
    ~CDataPipeThread() override;

    void SetCaSide(std::unique_ptr<IDataPipeCa> ca) { m_ca = std::move(ca); }

    bool ClassThreadProc() override;
    bool OpenSession() override;
    bool Connect() override;
    bool Reconfigure() override;
    void GetSessionInfo(std::string& out) override;

    bool ProcessOpenSession(SXPMessage& message);
    int GetServiceInfo(int serviceNumber);
    bool SendOpenSessionResponse(SXPMessage& message);
    int ProcessCVEvent();
    int ProcessClientEvent();
    // Takes Corvane's reason for ending the pipe (its Fail notice).
    void NoteUpstreamFault(const pugi::xml_node& fail);
    // Takes Corvane's confirmation of how much of the program the unit took, and passes it on to
    // the client.
    void NoteOnAir(const pugi::xml_node& onAir);
    // After a failed write to Corvane: a Fail notice it sent before it closed, if any.
    void ReadUpstreamFault();
    int ProcessCVMessage(const std::string& text);
    bool ProcessCmsMessage(const char* expectedToken = nullptr);
    void ReconfigureAudioPipe();

    const SDataPipeConfig& Config() const { return m_DataPipe; }

    static std::string BuildCreateDataPipe(const SDataPipeConfig& pipe, bool caService, int32_t caLevel);
    // The client's request: Corvane's GetData inside a content:Command envelope.
    static std::string WrapGetData(const std::string& getData);
    // The broker's own GetData (the first one carries lastResult "NO ERROR").
    static std::string MakeGetData(int32_t expectBW, bool withLastResult);
    // The client's notice of a packet Corvane refused (a Refused element of its GetData), empty
    // when the element lacks its numbers.
    static std::string MakeRefusalNotice(const pugi::xml_node& refused);

private:
    void SendCms(const char* token, const char* thread, const char* instance, const void* payload,
                 int32_t size);
    void Relay();
    // Client bytes on to Corvane (a cainfo answer held back); 2 when Corvane cannot take them.
    int ForwardClientBytes(const char* data, size_t size);
    void EndSession();
    // keepOld: the old pipe is still read for the confirmations of its last PDUs (an audio pipe
    // Corvane asked to replace).
    bool ReopenUpstream(int32_t expectBW, const char* kind, bool keepOld);
    // An answer half passed on to the pipe about to close: its rest is read from the client and
    // passed on too, so the old pipe takes it whole. False when it did not come in time.
    bool FinishAnswerUnderWay();
    // Reads Corvane's first answer to CreateDataPipe.
    bool ReadCvReply(std::string& reply);
    // Tells the client of each packet the request names as refused, and takes them out of it.
    void TellRefusals(pugi::xml_node getData);
    // What a replaced data pipe sent before it ended, up to its end: the refusals its requests
    // name are told; the requests themselves are moot.
    void DrainReplacedPipe(int socket, CNulFramer& framer);
    void TellAcceptanceRefusals();

    int32_t m_accountId;
    int32_t m_ownServiceId;
    CMS* m_cms;
    std::string m_cmsAddress;
    char m_domain[16] = {}, m_program[16] = {}, m_thread[16] = {}, m_instance[6] = {};
    CmsQueue* m_queue = nullptr;
    std::unique_ptr<IDataPipeCa> m_ca;

    // The loop thread reads the settings for the session list while a reconfiguration may load them.
    std::mutex m_infoMutex;
    SDataPipeConfig m_DataPipe;
    bool m_bCaService = false;
    int32_t m_caLevel = 0;
    uint8_t m_processing = 0;
    std::atomic<bool> m_bSessionOpen{false};
    bool m_bCloseRequested = false;
    // Corvane's end of the pipe went away under a running session: the client is told before
    // its connection closes, since what Corvane had taken but not yet sent is gone.
    bool m_upstreamLost = false;
    // Why Corvane ended the pipe, when it said (its Fail notice).
    std::string m_upstreamFault;
    // Brenmoor's own stop ended the session.
    bool m_brokerStopping = false;
    // Corvane counts what the unit took per pipe; the client hears the session's whole program.
    struct SOnAirCount
    {
        bool known = false;
        uint64_t pdus = 0;
        uint64_t frames = 0;
    };
    // Corvane's latest confirmation on the current pipe: core PDUs the unit took and the whole
    // frames they complete; complete once it took the last one. Reset with every new pipe.
    SOnAirCount m_onAir;
    bool m_onAirComplete = false;
    // The final counts of the session's earlier pipes.
    SOnAirCount m_onAirBefore;
    // A pipe Corvane asked to replace: its PDUs still queued go on air after the new pipe opens,
    // and its confirmations of them are still read, until Corvane closes it.
    int m_retiringSocket = -1;
    CNulFramer m_retiringFramer{1 << 16};
    SOnAirCount m_retiring;
    static bool TakeOnAirCount(const pugi::xml_node& node, SOnAirCount& count);
    // The session's count: earlier pipes, the retiring one and the current one.
    SOnAirCount SessionOnAir() const;
    std::string OnAirCountText() const;
    void TellOnAir(bool complete);
    // read: a read of the retiring pipe first, else only what was read of it before.
    void ProcessRetiringEvent(bool read);
    void EndRetiring();
    // GetData passed to the client that it has not yet answered. A pipe opened anew asks once:
    // the answer the client still owes serves that request.
    uint64_t m_clientAsked = 0;
    // Why Corvane refused to open the pipe, when it said.
    std::string m_refusal;
    // Corvane's first GetData on the pipe, taken as its acceptance: the refusals it names (packets
    // that no longer fit after the pipe's predecessor) are told once the session goes on.
    std::string m_acceptance;
    bool m_bReconfiguring = false;

    CEnvelopeReader m_clientReader{DATAPIPE_BUFFER};
    CNulFramer m_cvFramer{1 << 20};
    CClientStreamFilter m_clientFilter;
    std::vector<char> m_clientEarly; // client bytes read with its OpenSession, for Corvane
};
