// The service-information data service: a data pipe of its own into Corvane that answers every
// GetData with the whole service-information image.
#pragma once

#include "Framing.h"
#include "SessionThread.h"
#include "SigDbSource.h"
#include "SigImage.h"

#include <memory>
#include <string>

class CMS;
class CmsQueue;

struct SSigPipeConfig
{
    int32_t serviceId = 0;
    std::string name;
    std::string strServiceType;
    std::string mimeType;
    int32_t channel = 0;
    int32_t bandwidth = 0;
    int32_t interleaving = 0;
    int32_t parity = 0;
    int32_t priority = 1;
    int32_t destinationService = 0;
    std::string qosType = "Standard-Packet";
    int32_t genre = 0;
};

class CSIGThread : public CSessionThread
{
public:
    static constexpr int32_t SIG_SERVICE_ID = 12;
    static constexpr uint32_t LOOP_WAIT_MS = 5000;
    // Long enough to reach Corvane, as the client data pipes' connect.
    static constexpr uint32_t CONNECT_TIMEOUT_MS = 2000;

    CSIGThread(const std::string& sessionKey, CProductDatabase* db, CMS* cms, const std::string& cmsAddress);
    ~CSIGThread() override;

    bool ClassThreadProc() override;
    bool OpenSession() override;
    bool Connect() override;
    bool Reconfigure() override;
    void GetSessionInfo(std::string& out) override;

    // Set by the dialog thread when the session list changed.
    Event* RebuildEvent() { return &m_rebuildEvent; }
    const CSigImage& Image() const { return m_image; }

private:
    // GetSigInfo's answer when the active configuration holds no SIG service.
    static constexpr int kNoSigService = -2;

    bool ProcessOpenSession(int32_t serviceId);
    // The session became active: the heartbeat asks Administrator for the active services, the
    // image is built.
    void SessionStarted();
    int GetSigInfo(int32_t serviceId, SSigPipeConfig& config);
    // Reads what Corvane sent and answers every whole GetData in it.
    void SendSigData();
    // One request: false when it is no GetData or the answer cannot be written (the pipe is dropped).
    bool AnswerRequest(const std::string& request);
    void Disconnect();
    void ProcessCmsMessage();
    void SessionDeactivated();
    void FullBuild();
    void SendCms(const char* token, const char* thread, const char* instance);

    CMS* m_cms;
    CmsQueue* m_queue = nullptr;
    std::string m_cmsAddress;
    char m_domain[16] = {}, m_program[16] = {}, m_thread[16] = {}, m_instance[6] = {};
    SSigPipeConfig m_DataPipe;
    bool m_bSessionActive = false;
    // The last open found no SIG service in the active configuration (not a fault).
    bool m_noSigService = false;
    bool m_connected = false;
    int32_t m_answerCounter = 0;
    // Corvane's requests arrive as a stream: one read may hold part of one, or several.
    CNulFramer m_cvFramer{1 << 16};
    int32_t m_byteTotal = 0;
    std::unique_ptr<CSigDbSource> m_source;
    CSigImage m_image;
    Event m_rebuildEvent{false, false};
};
