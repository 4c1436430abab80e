// The conditional-access manager: serves the ECM generator's connection, the frame-number
// datagrams of Corvane and its CMS queue on one thread, and hands keys to the data pipes and the
// service-information thread.
#pragma once

#include "CaKeySchedule.h"
#include "SessionThread.h"
#include "UDPSocket.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class CMS;
class CmsQueue;
struct CmsMessage;

class CCaManagerThread : public CSessionThread, private ICaKeyOutput
{
public:
    static constexpr uint16_t DEFAULT_FRAME_PORT = 1011;
    static constexpr int RECEIVE_SIZE = 9216;

    // configFile: where BN camPort is read (kestromCfg.xml of the working directory).
    CCaManagerThread(CProductDatabase* db, const std::string& sessionKey, CMS* cms,
                     const std::string& cmsAddress, const std::string& configFile = "kestromCfg.xml");
    ~CCaManagerThread() override;

    bool ClassThreadProc() override;
    bool OpenSession() override { return true; }
    bool Connect() override { return true; }
    bool Reconfigure() override { return true; }
    void GetSessionInfo(std::string&) override {}

    // Dialog thread: the generator's connection (and any bytes read behind its login) is handed
    // to the manager thread, which takes it between two of its own steps. False when the
    // manager does not run (the caller closes the socket).
    bool AttachEcmgSession(int32_t accountId, int socket, const std::string& sessionKey,
                           std::vector<char> pending);

    // True while a handed-over connection waits to be taken by the manager thread.
    bool AttachPending()
    {
        std::lock_guard<std::mutex> lock(m_attachMutex);
        return m_attach.valid;
    }
    // The frame-number port configFile gives (BN camPort); false, with the default in port, when
    // it gives none.
    static bool ReadFramePortOf(const std::string& configFile, uint16_t& port);
    uint16_t FramePort() const { return m_framePort; }
    bool IsFrameSocketBound() const { return m_frameSocket.IsActive(); }
    // The system error that kept the frame-number port from being bound.
    int FrameSocketError() const { return m_frameSocket.LastError(); }

private:
    struct SAttach
    {
        bool valid = false;
        int32_t accountId = 0;
        int socket = -1;
        std::string key;
        std::vector<char> pending;
    };
    enum EReady
    {
        READY_NONE = -1,
        READY_FRAME = 0,
        READY_CMS,
        READY_STOP,
        READY_ATTACH,
        READY_GENERATOR,
    };

    // ICaKeyOutput: CMS messages.
    void SendCAKeyInfo(int32_t serviceId, const CAKeyInfoPayload& info, bool toSig) override;
    void SendDueKey(const CaKeyRecord& key) override;
    void SendCaLevel(int32_t serviceId, int32_t caLevel, bool toPipe) override;
    void Send(const char* token, const void* payload, int32_t size,
              const std::vector<std::pair<const char*, std::string>>& to);

    void ReadFramePort(const std::string& configFile);
    // Waits for the first ready source among those asked for; READY_NONE on a failed wait.
    int WaitReady(bool withCms, bool withGenerator);
    bool ReadFrameNumber();
    void TakeAttach();
    void DropGenerator(bool closeRow);
    int ParseECMGMessage(CaServiceRecord* s);
    int SendGetECM(CaServiceRecord& s);
    bool WriteGetEcm(CaServiceRecord& s);
    void ProcessCmsMessage(CmsMessage* message);
    void ProcessCaChanged(int32_t serviceId);
    void ProcessDeferred();
    void RunPasses();

    CCaKeySchedule m_schedule;
    CMS* m_cms;
    CmsQueue* m_queue = nullptr;
    std::string m_cmsAddress;
    char m_domain[16] = {}, m_program[16] = {}, m_thread[16] = {}, m_instance[6] = {};
    uint16_t m_framePort = DEFAULT_FRAME_PORT;
    CUDPSocket m_frameSocket;
    bool m_connected = false;
    bool m_exit = false;
    int32_t m_accountId = 0;
    // Bytes of a generator message not complete yet.
    std::vector<char> m_received;
    // CMS messages that came in while a generator answer was awaited.
    std::deque<CmsMessage*> m_deferred;
    std::mutex m_attachMutex;
    SAttach m_attach;
    Event m_attachEvent{false, false};
};
