// The product database's procedures: one typed function per pr_ procedure of the system, over one
// connection. XML procedures answer the element their callers read (or a Fault element when the
// procedure refuses); accessor procedures answer rows, a return value and output values. Every
// value is a bound parameter.
#pragma once

#include "DbConnection.h"

#include <string>
#include <vector>

// An XML procedure's answer. status < 0: the call failed (error records in
// DbThreadErrorRecords()); otherwise xml is the answer element, or empty when there is none.
struct CProcAnswer
{
    DbStatus status = DB_S_OK;
    std::string xml;
};

// Row of pr_get_channel_info: the 31 columns in order.
struct CChannelInfoRow
{
    int mode = 0, dynamicCode = 0, baseConfigId = 0, channel = 0, configId = 0;
    std::string name; // "P%d"
    int mpaSize = 0, spsSize = 0, dataSize = 0, streamDataSize = 0, packetDataSize = 0, fixedSize = 0,
        totalSize = 0;
    int available[18] = {};
};

// Row of pr_get_kvb_configurations.
struct CKvbConfigurationRow
{
    int baseConfigId = 0, mode = 0, configId = 0, selected = 0;
    std::string name;
};

// Row of pr_get_configurations: one per stream (21 columns; see docs/database.md).
struct CConfigurationStreamRow
{
    int configId = 0, baseConfigId = 0, serviceId = 0;
    std::string serviceName;
    int genreId = 0, isData = 0;
    std::string mimeType;
    int caLevel = 0, channel = 0;
    std::string serviceType;
    int codecMode = 0;
    double bitrateKbps = 0;
    int qosTypeId = 0, streamCount = 0;
    std::string qosName;
    int progIdOrRlsPort = 0, accountId = 0, streamId = 0, streamSize = 0, priority = 0, serviceProviderId = 0;
};

// Row of pr_get_serviceinfo (19 columns). The identifiers at the ECM generator are those in force
// (a row's empty or 0 values replaced by their defaults).
struct CServiceInfoRow
{
    std::string name, type, applicationType;
    int destinationService = 0, bandwidth = 0, priority = 0, interleave = 0, parity = 0, programId = 0,
        codecMode = 0, streamIndex = 0, channelId = 0, pduSize = 0, genreId = 0;
    std::string caServiceProviderId;
    int caLevel = -1, caServiceId = 0, broadcastUnitId = 0;
    std::string qosType;
};

// Row of pr_authenticate.
struct CAuthenticateRow
{
    int accountId = 0, accountTypeId = 0;
    std::string accountType;
};

class CProductDatabase
{
public:
    explicit CProductDatabase(CDbConnection& connection) : m_db(connection) {}

    CDbConnection& Connection() { return m_db; }

    // The station's broadcast unit at the ECM generator (kestromCfg.xml): the default of every
    // service whose row names none. Set before the connection is shared between threads.
    void SetStationBroadcastUnit(int unit) { m_stationBroadcastUnit = unit; }
    int StationBroadcastUnit() const { return m_stationBroadcastUnit; }

    // Runs a statement text of the system ("pr_get_services 3", "EXEC pr_get_accounttype 7",
    // "pr_create_service '<CreateService>...'"): parsed into a procedure and typed arguments, never
    // run as SQL. An unknown procedure or malformed argument fails (status < 0).
    CProcAnswer RunStatement(const std::string& statement);

    // --- reference data and accounts
    CProcAnswer GetBuildInfo();
    CProcAnswer GetServiceTypes();
    CProcAnswer GetGenres();
    CProcAnswer GetMimeTypes();
    CProcAnswer GetCaLevels();
    CProcAnswer GetQosTypes();
    CProcAnswer GetLoginAccounts();
    CProcAnswer GetAccountType(int accountId);
    // A remote client's change: the old password in clear proves the right to set a new one.
    CProcAnswer UpdateAccountPassword(const std::string& changePasswordXml);
    // The maintenance tool's merge: writes a saved configuration's stored hash back as it is. Not
    // reachable through statement texts.
    CProcAnswer RestoreAccountPassword(const std::string& login, const std::string& storedHash);
    CProcAnswer GetBaseConfigurations();
    CProcAnswer GetBaseChannels(int baseConfigId);
    CProcAnswer GetBaseServices(int baseConfigId);
    CProcAnswer GetBaseConfigByName(const std::string& name);

    // --- service providers and services
    CProcAnswer GetServiceProviders();
    CProcAnswer AddServiceProvider(const std::string& name);
    CProcAnswer UpdateServiceProvider(int id, const std::string& name);
    CProcAnswer DeleteServiceProvider(int id);
    // The provider id as a number or as the text of one ("" or a non-number: no provider).
    CProcAnswer GetServices(const std::string& serviceProviderId);
    CProcAnswer CreateService(const std::string& createServiceXml);
    CProcAnswer UpdateService(const std::string& updateServiceXml);
    CProcAnswer DeleteService(int id);
    CProcAnswer GetServiceByName(const std::string& name);

    // --- configurations
    CProcAnswer VerifyConfiguration(const std::string& verifyXml);
    CProcAnswer CreateConfiguration(const std::string& createXml);
    CProcAnswer UpdateConfiguration(const std::string& updateXml);
    CProcAnswer DeleteConfiguration(int id);
    CProcAnswer GetAllConfigurations();
    CProcAnswer ActivateConfiguration(int id, const std::string& dynamic);
    CProcAnswer AdjustAudioBw(const std::string& mode, int baseConfigId, int channel, int streamId, int size,
                              int programId);
    CProcAnswer GetUserConfiguration();

    // Accessors: status of the call; *returnValue as the procedure's return value.
    DbStatus GetChannelInfo(int& configId, std::vector<CChannelInfoRow>& rows, int& returnValue);
    DbStatus GetKvbConfigurations(std::vector<CKvbConfigurationRow>& rows, int& returnValue);
    DbStatus GetConfigurations(int configId, std::vector<CConfigurationStreamRow>& rows, int& returnValue);
    DbStatus ActivateConfig(int configId, int dynamicCode, int& returnValue);
    DbStatus CalcActualBytesPerPdu(const std::string& serviceType, int bitrate, const std::string& qosName,
                                   int rate, int& size, int& returnValue);
    DbStatus CalcEffBitrate(const std::string& serviceType, int size, const std::string& qosName, int rate,
                            int& bitrate, int& returnValue);

    // --- session broker
    DbStatus Authenticate(const std::string& login, const std::string& password,
                          std::vector<CAuthenticateRow>& rows, int& returnValue);
    DbStatus IsAccountActive(int accountId, int& returnValue);
    CProcAnswer GetServiceInfoOnLogin(int accountId);
    DbStatus GetServiceInfo(int serviceId, std::vector<CServiceInfoRow>& rows, int& returnValue);
    // The service whose identifiers at the ECM generator (those in force) match an update's: the
    // provider text on its first four characters, the two numbers exactly. serviceId 0 and an
    // empty name when no service has them.
    DbStatus FindServiceByCaIdentifiers(const std::string& provider, int caServiceId, int broadcastUnitId,
                                        int& serviceId, std::string& name);
    CProcAnswer GetSigInfo();
    CProcAnswer SigAudio();
    CProcAnswer SigData();
    DbStatus UpdateServiceChangeTrackNum(int serviceId, int changeTrackNum, int& returnValue);
    CProcAnswer SisUpdateMpsService(const std::string& servicesXml);
    CProcAnswer SisGetActiveServices();

    // Direct statements on session, ModuleEventHistory and ModuleStatus.
    DbStatus ResetSessions();
    DbStatus InsertSessionRow(int accountId, const std::string& ipAddress, const std::string& sessionKey);
    DbStatus UpdateSessionSeqNo(int seqNo, const std::string& sessionKey);
    DbStatus CloseSessionRow(const std::string& sessionKey);
    DbStatus UpdateDataPipeBytes(const std::string& datapipeKey, int totalBytes);
    // A text over 100 characters is refused (DB_E_INVALIDARG) and writes nothing; type or level
    // 0 takes the column default.
    DbStatus InsertModuleEvent(int moduleId, const std::string& text, int eventType, int eventLevel);
    DbStatus UpdateModuleStatus(int moduleId);

private:
    // oldPwd null: no proof asked (the local merge).
    CProcAnswer StorePasswordHash(const std::string& login, const std::string* oldPwd,
                                  const std::string& newHash);

    CDbConnection& m_db;
    int m_stationBroadcastUnit = 1;
};
