// Corvane's real-time heart: keeps the frame link to the Tarvex, answers every request with one frame
// built from the channel's audio PDUs and RLS data, tells the broker each new alfn, watches that the
// requests keep coming, and holds the service registries and the channel configuration.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BasicThreadClass.h"
#include "BwMgr.h"
#include "Event.h"
#include "MuxConfiguration.h"
#include "MuxServices.h"
#include "TarvexLink.h"
#include "UDPSocket.h"

struct MuxSettings
{
    std::string kestromCfgPath = "kestromCfg.xml";
    TarvexLinkSettings link;
    uint32_t linkedWaitMs = 100;
    uint32_t unlinkedWaitMs = 5000;
    uint32_t pipeStopWaitMs = 5000;
    uint32_t audioStopWaitMs = 1000;
    // How long upkeep waits for the rest of a block's requests after its first answer.
    uint32_t burstGapMs = 5;
    // An answer later than this after its request may come after the unit gave up on it and aired
    // the block without it: such a request gets no content (it waits for the next one), and an
    // answer that leaves this late counts as not taken.
    uint32_t answerWithinMs = 1500;
};

struct MuxServiceStatus
{
    int channel = 0;
    int destination = 0; // data: destination port; audio: program number
    int bandwidth = 0;
    int rate = 0;
    bool data = false;
};

class AATMuxThread : public CBasicThreadClass, public IDataPortRegistry
{
public:
    static constexpr int kChannels = 10;
    static constexpr int kPrograms = 8;
    static constexpr int kRecordWords = 22;
    // RLS data of one frame; it sizes the largest TotalSize and request size a frame can take.
    static constexpr size_t kScratchSize = 18432;
    static constexpr size_t kMuxPduLimit = 20000;
    static constexpr uint16_t kDefaultCamPort = 1011;

    struct Slot
    {
        std::vector<uint8_t> pdu;
        bool present = false;
    };
    using SlotGroup = std::array<Slot, kPrograms>;

    AATMuxThread(std::string tarvexIp, uint16_t tarvexPort, bool udp, MuxSettings settings = {});
    ~AATMuxThread() override;

    bool ClassThreadProc() override;

    // From the control thread.
    void SetConfiguration(const std::string& text);
    void RequestReconfig()
    {
        m_reconfigApplied.Reset();
        m_reconfig = true;
        m_configHanded.Set();
    }
    bool IsReconfigRequested() const { return m_reconfig; }
    bool WaitReadyToReconfig(uint32_t timeoutMs);
    void RescaleChannel(int channel);
    // From exit.
    void SetStopFlag() { m_stopFlag = true; }
    // The window's one-second tick: false (unchanged) once above 10, else counts one more.
    bool CountMissedIndication();
    int MissedIndications() const { return m_missed; }

    void GetLinkStatus(std::string& protocol, bool& linked, int& attempts);
    void GetServiceStatus(std::vector<MuxServiceStatus>& list);
    // Why programs could not go on air (empty when none), for the window; a new pipe of the
    // program that fits clears its line.
    std::string ServiceNotice();

    // From the listener. The mux thread owns what it accepts; on failure the service is
    // unregistered everywhere and destroyed here.
    int AddAudioService(std::unique_ptr<IMuxAudioService> receptor);
    // Why a program on the core channel (0-based) cannot be taken now, in the operator's terms;
    // empty when it can.
    std::string AudioRefusal(int program, int coreChannel);
    bool AddDataPipe(std::unique_ptr<CMuxDataPipe> pipe);

    // Configuration side.
    bool ParseConfiguration();
    void ReconfigCV();
    // Under the lock: the new layout; then, without it, the channels' registration with the unit.
    void ApplyConfiguration();
    void RegisterPendingChannels();
    bool CheckBandwidth();
    bool AddReconfiguredServices();
    void ProcessDataServices();
    void DeleteAllDataPipes();
    void StopAllServices();

    // Frame side.
    bool CheckIndication(const IndicationRequest& request);
    // Every configured channel has asked for the request's frame number and block count.
    bool BlockAnswered(const IndicationRequest& request);
    int BuildIndicationResponse(const IndicationRequest& request, uint8_t* payload, uint8_t* scratch);
    // Once the response built last has left whole: each program's PDU in it is confirmed to its
    // service as on air.
    void ConfirmFramed();
    // The response built last left too late for the unit: each program's PDU in it is lost.
    void LoseFramed(const IndicationRequest& request, uint32_t waitedMs, int length);
    int BuildChannelFrame(const IndicationRequest& request, uint8_t* scratch, uint8_t* output);
    static int aatpdut_create(const uint8_t* rls, int rlsLength, int rlsFlag, const SlotGroup& first,
                              const SlotGroup& second, int limit, uint8_t* output, int& total,
                              int& audioTotal);

    uint16_t CamPort() const { return m_camPort; }
    TarvexLink& Link() { return m_link; }
    const std::array<uint32_t, kRecordWords>& FrameRecord() const { return m_record; }
    std::vector<int> ConfiguredChannels();
    int ChannelSlot(int channel, int program);
    bool HasAudioService(int program);
    bool HasDataPipe(int port);
    // Pipes that did not stop in time when deleted, kept until their threads end.
    size_t RetiredPipes();
    // Destination ports of the data pipes that exist (content may not be sent to another's port);
    // it does not wait for the mux lock.
    bool IsDataPort(int port) override;
    size_t HeldAudioServices();

private:
    struct Indication
    {
        uint32_t count = 0;
        uint32_t lastAlfn = 0;
        uint32_t lastBc = 0;
    };
    struct AudioEntry
    {
        std::unique_ptr<IMuxAudioService> service;
        int bandwidth = 0;
        bool started = false;     // sending audio
        bool failed = false;      // cannot go on air: its PDUs are dropped until its pipe has ended
        bool heldForSync = false; // waiting for a synchronisation's configuration (said once)
    };

    void ReadCamPort();
    void ServeRequest(const IndicationRequest& request, uint8_t* payload, uint8_t* scratch);
    void ArmWatchdog();
    void DropSilentLink();
    int RegisterAudioService(std::unique_ptr<IMuxAudioService>& receptor);
    void ClearSlots(int program);
    // Under the lock: the program cannot go on air; it is said once (log and window) and its pipe
    // ends with the reason.
    void FailAudio(AudioEntry& entry, int program, const std::string& reason);
    // Under the lock: the room the configuration leaves a program's PDUs on its core channel;
    // false (and the entry failed) when its PDU size exceeds it.
    bool CheckAudioFits(AudioEntry& entry, int program, bool reconfigured = false);
    static void DropQueued(IMuxAudioService& svc);
    void DeleteAudioEntry(AudioEntry& entry, uint32_t waitMs);
    void ApplyPlan(const MuxChannelPlan& plan);
    void RetirePipe(std::unique_ptr<CMuxDataPipe> pipe);
    void ReapRetiredPipes();
    // Under the lock, after the data registry changed: the view IsDataPort reads.
    void PublishPorts();
    std::vector<int> ChannelKeys() const;

    std::recursive_mutex m_cs;
    MuxSettings m_settings;
    std::string m_tarvexIp;
    TarvexLink m_link;

    int m_mode = 0;
    std::array<Indication, kChannels> m_indications{};
    std::array<RlsChannelSizes, kChannels> m_channelTable{};
    std::map<int, std::array<int, kPrograms>> m_channelMap;
    std::map<int, AudioEntry> m_audio;
    std::map<int, std::string> m_audioNotes;
    // Bytes a frame leaves the station's audio on each channel (-1: not known).
    std::array<int, kChannels> m_audioRoom{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // The programs the active configuration carries, when its document lists them.
    bool m_programsKnown = false;
    std::vector<int> m_programs;
    bool ConfigurationCarries(int program) const;
    std::map<int, std::unique_ptr<CMuxDataPipe>> m_data;
    std::vector<std::unique_ptr<CMuxDataPipe>> m_retired;
    bool m_registerPending = false;
    std::mutex m_portsView;
    std::shared_ptr<const std::set<int>> m_ports;
    std::set<int> m_replacement;
    std::vector<std::unique_ptr<IMuxAudioService>> m_holding;
    // Programs whose core channel went with a reconfiguration, until their threads end; only the
    // mux thread changes it.
    std::vector<std::unique_ptr<IMuxAudioService>> m_reconnecting;
    // Programs replaced at this request: their last PDUs may go in its response, and are
    // confirmed to them before they are stopped (mux thread only).
    std::vector<std::unique_ptr<IMuxAudioService>> m_replaced;
    void StopReplaced();
    BwMgr m_bwMgr;

    uint16_t m_camPort = kDefaultCamPort;
    CUDPSocket m_camSocket;
    bool m_alfnToggle = true;
    bool m_watchArmed = false;

    SlotGroup m_first{};
    // The programs' PDUs in the response being built (mux thread only).
    struct Framed
    {
        int program;
        IMuxAudioService* service;
        bool core;
    };
    std::vector<Framed> m_framed;
    // Whether a framed PDU's service is still its program's, or was replaced while the response was built
    // (its last PDUs are still its own). Under m_cs.
    bool FramedServiceCurrent(const Framed& f) const;
    SlotGroup m_second{};
    std::array<uint32_t, kRecordWords> m_record{};

    Event m_readyToReconfig{false, false};
    // When a synchronisation asked IsReady (steady clock, ms; 0: none under way). The unit takes
    // its new layout before Corvane gets the configuration that goes with it.
    std::atomic<int64_t> m_syncStartedMs{0};
    bool SyncUnderWay() const;
    // Set (manual reset) when the mux thread has applied the requested configuration.
    Event m_reconfigApplied{true, true};
    // Set with each configuration handed over: it ends the mux thread's wait while not linked.
    Event m_configHanded{false, false};
    std::atomic<int> m_attempts{0};
    std::atomic<bool> m_reconfig{false};
    std::atomic<bool> m_stopFlag{false};
    std::atomic<int> m_missed{0};
    std::atomic<bool> m_linkedStatus{false};
    std::mutex m_configTextLock;
    std::string m_configText;
};
