// CAdminCore: Administrator's one object for everything outside the program - the product
// database (configurations, channels, services, accounts, bandwidth calculations) and the
// Tarvex's control link with the synchronisation steps that run on it.
#pragma once

#include "ChannelBandwidth.h"
#include "DbAccessMutex.h"
#include "Tarvex.h"

#include "DbConnection.h"
#include "ProductDatabase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class Event;

// Every wait on a peer, in one place so that tests can shorten them.
struct CAdminTimings
{
    uint32_t ackPollMs = 100;         // pause between bandwidth acknowledgement queries
    uint32_t ackLimitMs = 60000;      // the unit must acknowledge a new layout within this
    uint32_t restartPollMs = 3000;    // version query period while the unit restarts
    uint32_t restartLimitMs = 300000; // the unit must be back within this
    uint32_t peerReplyMs = 60000;     // GetReady / IsReady answers (Corvane may take 40 s)
    uint32_t handshakeMs = 3000;      // an introduction must arrive within this
    uint32_t dbLockStepMs = CDbAccessMutex::kStepMs;
};

// Results of CompareWithTarvex / CompareWithDatabase.
enum TarvexCompare : int
{
    COMPARE_IN_STEP = 0,
    COMPARE_MODE_MISMATCH = 1,
    COMPARE_CHANNEL_MISMATCH = 2,
    COMPARE_SIZE_MISMATCH = 3,
    COMPARE_NO_STATUS = 4,
    COMPARE_BUFFER_FAILED = 5,
    COMPARE_NO_CONFIGURATION = 6
};

// Results of CheckAndApply.
enum TarvexApply : int
{
    APPLY_IN_STEP = 0,
    APPLY_RESTARTING = 1,
    APPLY_WAIT_ACK = 2,
    APPLY_FAILED = 3
};

// GetTarvexVersion results.
enum TarvexVersionCheck : int
{
    VERSION_COMPATIBLE = 0,
    VERSION_NO_ANSWER = 1,
    VERSION_INCOMPATIBLE = 2
};

class CAdminCore
{
public:
    static constexpr int kAdministratorModuleId = 3;

    CAdminCore();
    ~CAdminCore();
    CAdminCore(const CAdminCore&) = delete;
    CAdminCore& operator=(const CAdminCore&) = delete;

    // --- database
    // Opens (creating or migrating) the database of the Database element; negative on failure,
    // with the reason in error.
    DbStatus Open(const std::string& dataSource, const std::string& catalog, std::string& error,
                  const CDbOpenOptions& options = {});
    bool IsOpen() const { return m_connection.IsOpen(); }
    // The station's broadcast unit at the ECM generator (kestromCfg.xml BN broadcastUnitID), which
    // the services' answers show for services without one of their own. Given before Open.
    void SetStationBroadcastUnit(int unit) { m_stationBroadcastUnit = unit; }
    CDbConnection& Connection() { return m_connection; }
    bool Lock();
    bool Unlock();
    // The answer of one procedure statement: its first element, or a Fault text.
    std::string RunProcedureToXml(const std::string& statement);
    // A typed procedure's answer as the XML text RunProcedureToXml gives for its statement.
    std::string AnswerXml(const char* procedure, const CProcAnswer& answer);
    // Runs call on the open database: the typed procedures take their values as they are.
    template <typename Call> std::string RunProcedure(const char* procedure, Call&& call)
    {
        if (!m_db)
            return "<Fault><faultstring>Database not open</faultstring></Fault>";
        return AnswerXml(procedure, call(*m_db));
    }
    std::string GetOleDbFault(DbStatus status);
    void UpdateModuleStatus(int moduleId);

    std::string GetBaseConfigurations();
    std::string GetBaseConfiguration(int id);
    std::string GetServiceProviders();
    std::string CreateServiceProvider(const std::string& name);
    std::string UpdateServiceProvider(int id, const std::string& name);
    std::string DeleteServiceProvider(int id);
    std::string GetServices(int serviceProviderId);
    std::string CreateService(const std::string& document);
    std::string UpdateService(const std::string& document);
    std::string DeleteService(int id);
    std::string VerifyConfiguration(const std::string& document);
    std::string CreateConfiguration(const std::string& document);
    std::string UpdateConfiguration(const std::string& document);
    std::string DeleteConfiguration(int id);
    std::string GetServiceTypes();
    std::string GetGenres();
    std::string GetMimeTypes();
    std::string GetCaLevels();
    std::string GetLoginAccounts();
    std::string GetQosTypes();
    std::string ChangePassword(const std::string& document);
    std::string GetDatabaseBuildInfo();
    std::string SisUpdateMpsService(const std::string& document);
    std::string SisGetActiveServices();
    std::string GetConfigurations();
    std::string SelectConfiguration(int id, bool dynamic);
    std::string ConvertBitrateToSize(const std::string& type, int bitrate, int rate,
                                     const std::string& qosName);
    std::string ConvertSizeToBitrate(const std::string& type, int size, int rate, const std::string& qosName);

    // --- configuration document
    bool GetDBChannelConfig(CChannelMap& map, int& mode, bool& dynamic, int& configId);
    bool GetTarvexLayout(CChannelMap& map, int& mode, bool& dynamic);
    static std::string RenderChannels(const CChannelMap& map, bool shortForm);
    std::string RenderServices(int configId);
    std::string GetConfiguration(int configId);
    std::string GetTarvexConfig();

    // --- the Tarvex
    void SetTarvexAddress(const std::string& ip, int ctrlPort, int xPort);
    CTarvexInterface& Tarvex() { return m_tarvex; }
    CTarvexVersion GetTarvexVersionNumbers() const;
    CAdminTimings& Timings() { return m_timings; }
    // kestromCfg.xml of the working directory, read again at every call; false when unreadable.
    static bool LoadConfigFile(std::string& text);

    bool ConnectTarvex();
    int GetTarvexVersion(std::string& versionText);
    bool IsTarvexOperational();
    // The unit's bandwidth status under the core's critical section.
    bool ReadBandwidthStatus(std::string& xml);
    int CompareWithTarvex(const CChannelMap& map, int mode, bool dynamic);
    int CompareWithDatabase();
    bool SetStartConfiguration(int mode, bool dynamic);
    bool PushBandwidthConfig(const CChannelMap& map);
    bool ApplyBandwidthConfig(CChannelMap map, int mode, bool dynamic, Event* stop = nullptr);
    // True once the unit acknowledges (1), false on failure (2), on the time limit or on stop.
    bool WaitBandwidthAck(Event* stop = nullptr);
    int CheckAndApply(Event* stop = nullptr);
    std::string CheckSynchronization(bool interactive, bool quiet, bool& needsConnection,
                                     bool& canSynchronise);
    bool SyncMpsServices();
    // True for pr_sis_update_mps_service's success answer alone.
    static bool IsMpsUpdateOk(const std::string& answer);
    bool SyncSpsDataServices();

    // Unit mode number for a database mode (-1 outside the table).
    static int TarvexModeOf(int databaseMode);

private:
    std::string RunConfigurationCommand(const std::string& document, bool create);

    CDbConnection m_connection;
    std::unique_ptr<CProductDatabase> m_db;
    int m_stationBroadcastUnit = 1;
    CTarvexInterface m_tarvex;
    mutable std::mutex m_stateLock; // Tarvex address and version
    std::string m_tarvexIp;
    int m_ctrlPort = 0;
    int m_xPort = 0;
    CTarvexVersion m_version;
    std::mutex m_bandwidthLock;
    CDbAccessMutex m_dbMutex;
    CAdminTimings m_timings;
};

// A message for the operator, error or notice: the programs run without a window, so it goes to
// standard error.
void AdminMessageBox(const char* text, bool isError);
// A refused start: on standard error always, where whoever started the program reads it, and in a
// box as well while the window shows.
void AdminRefusal(const char* text);
