// Configurations: verification, creation, update, activation, and the channel and service rows
// Administrator reads.
#include "ConfigModel.h"
#include "ProcCommon.h"

#include <algorithm>
#include <cstdio>

using namespace Proc;

namespace
{
bool ParseCommand(const std::string& text, const char* rootName, pugi::xml_document& doc)
{
    return XmlAnswer::Parse(doc, text) && std::string(doc.document_element().name()) == rootName;
}
} // namespace

CProcAnswer CProductDatabase::VerifyConfiguration(const std::string& verifyXml)
{
    pugi::xml_document doc;
    if (!ParseCommand(verifyXml, "VerifyConfiguration", doc))
        return Refuse("Verify Configuration XML Parsing Error");
    CProcAnswer answer;
    answer.status = m_db.Read(
        [&](CDbBackend& db)
        {
            CCfgModel model;
            DbStatus s;
            std::string refusal =
                ConfigModel::FromConfig(db, doc.document_element().child("Config"), model, s);
            if (s >= 0)
                answer.xml = refusal.empty() ? ConfigModel::ChannelsAnswer(model) : XmlAnswer::Fault(refusal);
            return s;
        });
    return answer;
}

CProcAnswer CProductDatabase::CreateConfiguration(const std::string& createXml)
{
    pugi::xml_document doc;
    if (!ParseCommand(createXml, "CreateConfiguration", doc))
        return Refuse("Create Configuration XML Parsing Error");
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            CCfgModel model;
            DbStatus s;
            auto config = doc.document_element().child("Config");
            std::string refusal = ConfigModel::FromConfig(db, config, model, s);
            if (s < 0)
                return s;
            if (refusal.empty() && model.configId != 0)
                refusal = "Configuration '" + model.name + "' already exists";
            if (!refusal.empty())
            {
                xml = XmlAnswer::Fault(refusal);
                return DB_S_ROLLBACK; // nothing of a refused configuration is stored
            }
            DbRows rows;
            s = db.Execute(
                "INSERT INTO kestrom_config (description, base_config_id, selected) VALUES (?, ?, 0)"
                " RETURNING config_id",
                {model.name, int64_t{model.baseId}}, &rows);
            if (s < 0)
                return s;
            model.configId = static_cast<int>(DbInt(rows[0][0]));
            if ((s = ConfigModel::Store(db, model)) < 0)
                return s;
            pugi::xml_document out;
            auto e = out.append_child("Configuration");
            e.append_attribute("id").set_value(model.configId);
            e.append_attribute("name").set_value(model.name.c_str());
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

CProcAnswer CProductDatabase::UpdateConfiguration(const std::string& updateXml)
{
    pugi::xml_document doc;
    if (!ParseCommand(updateXml, "UpdateConfiguration", doc))
        return Refuse("Update Configuration XML Parsing Error");
    return InTransaction(m_db,
                         [&](CDbBackend& db, std::string& xml) -> DbStatus
                         {
                             CCfgModel model;
                             DbStatus s = DB_S_OK; // stays so when the configuration has no combinedID
                             auto config = doc.document_element().child("Config");
                             std::string refusal =
                                 config && config.attribute("combinedID")
                                     ? ConfigModel::FromConfig(db, config, model, s)
                                     : std::string(
                                           "Update Configuration needs the configuration's combinedID");
                             if (s < 0)
                                 return s;
                             if (!refusal.empty())
                             {
                                 xml = XmlAnswer::Fault(refusal);
                                 return DB_S_ROLLBACK;
                             }
                             if ((s = ConfigModel::Store(db, model)) < 0)
                                 return s;
                             pugi::xml_document out;
                             auto e = out.append_child("Update");
                             e.append_attribute("isActive").set_value(model.selected > 0 ? "true" : "false");
                             e.text().set("ok");
                             xml = XmlAnswer::Text(e);
                             return DB_S_OK;
                         });
}

CProcAnswer CProductDatabase::DeleteConfiguration(int id)
{
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows;
            DbStatus s =
                db.Execute("SELECT selected FROM kestrom_config WHERE config_id = ?", {int64_t{id}}, &rows);
            if (s < 0)
                return s;
            if (rows.empty() || DbInt(rows[0][0]) > 0)
            {
                xml =
                    XmlAnswer::Fault(rows.empty() ? "Configuration " + std::to_string(id) + " does not exist"
                                                  : "The active configuration cannot be deleted");
                return DB_S_ROLLBACK;
            }
            s = db.Execute("DELETE FROM config_stream WHERE config_id = ?", {int64_t{id}}, nullptr);
            if (s >= 0)
                s = db.Execute("DELETE FROM config_service WHERE config_id = ?", {int64_t{id}}, nullptr);
            if (s >= 0)
                s = db.Execute("DELETE FROM kestrom_config WHERE config_id = ?", {int64_t{id}}, nullptr);
            if (s < 0)
                return s;
            xml = XmlAnswer::Deleted(id);
            return DB_S_OK;
        });
}

CProcAnswer CProductDatabase::GetAllConfigurations()
{
    DbRows rows;
    DbStatus s = m_db.Execute("SELECT config_id, description, base_config_id, selected FROM kestrom_config"
                              " ORDER BY config_id",
                              {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("Configurations");
    for (const auto& r : rows)
    {
        auto e = root.append_child("Configuration");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
        e.append_attribute("baseID").set_value(DbText(r[2]).c_str());
        e.append_attribute("selected").set_value(DbText(r[3]).c_str());
    }
    return Answer(root);
}

namespace
{
// Marks one configuration active (2 dynamic, 1 not) and every other one inactive.
DbStatus Activate(CDbBackend& db, int id, int code, bool& found)
{
    DbRows rows;
    DbStatus s = db.Execute("SELECT 1 FROM kestrom_config WHERE config_id = ?", {int64_t{id}}, &rows);
    found = s >= 0 && !rows.empty();
    if (s < 0 || !found)
        return s;
    s = db.Execute("UPDATE kestrom_config SET selected = 0 WHERE config_id <> ? AND selected <> 0",
                   {int64_t{id}}, nullptr);
    if (s >= 0)
        s = db.Execute("UPDATE kestrom_config SET selected = ? WHERE config_id = ?",
                       {int64_t{code}, int64_t{id}}, nullptr);
    return s;
}
} // namespace

CProcAnswer CProductDatabase::ActivateConfiguration(int id, const std::string& dynamic)
{
    if (dynamic != "true" && dynamic != "false")
        return Refuse("The dynamic flag must be true or false");
    return InTransaction(m_db,
                         [&](CDbBackend& db, std::string& xml) -> DbStatus
                         {
                             bool found = false;
                             DbStatus s = Activate(db, id, dynamic == "true" ? 2 : 1, found);
                             if (s < 0)
                                 return s;
                             if (!found)
                             {
                                 xml = XmlAnswer::Fault("Configuration " + std::to_string(id) +
                                                        " does not exist");
                                 return DB_S_ROLLBACK;
                             }
                             pugi::xml_document out;
                             auto e = out.append_child("Status");
                             e.append_attribute("id").set_value(id);
                             e.append_attribute("dynamic").set_value(dynamic.c_str());
                             e.text().set("ok");
                             xml = XmlAnswer::Text(e);
                             return DB_S_OK;
                         });
}

DbStatus CProductDatabase::ActivateConfig(int configId, int dynamicCode, int& returnValue)
{
    returnValue = 1;
    if (dynamicCode != 1 && dynamicCode != 2)
    {
        DbSetThreadErrorRecords({"the dynamic code must be 1 or 2"});
        return DB_E_INVALIDARG;
    }
    bool found = false;
    DbStatus s = m_db.Transaction(
        [&](CDbBackend& db) -> DbStatus
        {
            DbStatus r = Activate(db, configId, dynamicCode, found);
            return r < 0 ? r : (found ? DB_S_OK : DB_S_ROLLBACK);
        });
    if (s >= 0 && !found)
    {
        DbSetThreadErrorRecords({"configuration " + std::to_string(configId) + " does not exist"});
        return DB_E_FAIL;
    }
    if (s >= 0)
        returnValue = 0;
    return s;
}

DbStatus CProductDatabase::GetChannelInfo(int& configId, std::vector<CChannelInfoRow>& rows, int& returnValue)
{
    rows.clear();
    returnValue = 1;
    return m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            CCfgModel model;
            bool found = false;
            DbStatus s = ConfigModel::Load(db, configId, model, found);
            if (s < 0 || !found)
                return s;
            Bandwidth::QosRule stream, packet;
            if ((s = ConfigModel::QosRules(db, stream, packet)) < 0)
                return s;
            configId = model.configId;
            auto use = model.Use();
            for (const auto& [channel, base] : model.channels)
            {
                const CChannelUse& u = use[channel];
                CChannelInfoRow r;
                r.mode = model.mode;
                r.dynamicCode = model.selected;
                r.baseConfigId = model.baseId;
                r.channel = channel;
                r.configId = model.configId;
                r.name = ChannelName(std::to_string(channel));
                r.mpaSize = u.mpa;
                r.spsSize = u.sps;
                r.streamDataSize = u.stream;
                r.packetDataSize = u.packet;
                // The data area is what Corvane fills with the channel's RLS block: the data
                // streams plus the block's control channel and counter byte, so a channel that
                // carries data gets all of its fixed part that audio does not use.
                r.dataSize =
                    u.stream + u.packet > 0 ? std::max(base.fixed - u.mpa - u.sps, u.stream + u.packet) : 0;
                r.fixedSize = base.fixed;
                r.totalSize = base.total;
                Bandwidth::Available(base.fixed - u.Used(), stream, packet, r.available);
                rows.push_back(r);
            }
            returnValue = 0;
            return DB_S_OK;
        });
}

DbStatus CProductDatabase::GetKvbConfigurations(std::vector<CKvbConfigurationRow>& rows, int& returnValue)
{
    rows.clear();
    DbRows r;
    DbStatus s =
        m_db.Execute("SELECT c.base_config_id, b.mode, c.config_id, c.selected, c.description"
                     " FROM kestrom_config c JOIN base_config b ON b.base_config_id = c.base_config_id"
                     " ORDER BY c.config_id",
                     {}, &r);
    returnValue = s < 0 ? 1 : 0;
    for (const auto& row : r)
        rows.push_back({Int(row[0]), Int(row[1]), Int(row[2]), Int(row[3]), DbText(row[4])});
    return s;
}

DbStatus CProductDatabase::GetConfigurations(int configId, std::vector<CConfigurationStreamRow>& rows,
                                             int& returnValue)
{
    rows.clear();
    returnValue = 1;
    return m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            CCfgModel model;
            bool found = false;
            DbStatus s = ConfigModel::Load(db, configId, model, found);
            if (s < 0 || !found)
                return s;
            // The rules are the same for every stream: read once.
            Bandwidth::QosRule streamRule, packetRule;
            if ((s = ConfigModel::QosRules(db, streamRule, packetRule)) < 0)
                return s;
            for (const auto& svc : model.services)
            {
                DbRows info;
                s = db.Execute(
                    "SELECT s.genre_id, m.mime_type, s.ca_level_id, s.account_id, s.sp_id FROM service s"
                    " JOIN mime_type m ON m.mime_type_id = s.mime_type_id WHERE s.service_id = ?",
                    {int64_t{svc.id}}, &info);
                if (s < 0)
                    return s;
                // A configuration whose service has no row (or no MIME type) is broken: say so
                // rather than read past the end of the answer.
                if (info.empty())
                    return DB_E_INTEGRITYVIOLATION;
                bool data = svc.type == "data";
                bool enhanced = false;
                for (const auto& st : svc.streams)
                    enhanced = enhanced || st.id == 1;
                for (const auto& st : svc.streams)
                {
                    CConfigurationStreamRow r;
                    r.configId = model.configId;
                    r.baseConfigId = model.baseId;
                    r.serviceId = svc.id;
                    r.serviceName = svc.name;
                    r.genreId = Int(info[0][0]);
                    r.isData = data ? 1 : 0;
                    r.mimeType = DbText(info[0][1]);
                    r.caLevel = Int(info[0][2]);
                    r.channel = st.channel;
                    r.serviceType = svc.type;
                    r.codecMode = data ? 0 : (enhanced ? 10 : 0);
                    int bitrate = 0;
                    if (data)
                    {
                        Bandwidth::DataBitrateFromSize(st.size, 1, svc.packet ? packetRule : streamRule,
                                                       bitrate);
                    }
                    else if (st.id == 0)
                        Bandwidth::AudioBitrateFromSize(st.size, 1, bitrate);
                    r.bitrateKbps = bitrate / 1000.0;
                    r.qosTypeId = svc.qosId;
                    r.streamCount = static_cast<int>(svc.streams.size());
                    r.qosName = svc.qosName;
                    r.progIdOrRlsPort = data ? svc.rlsPort : svc.progId;
                    r.accountId = Int(info[0][3]);
                    r.streamId = st.id;
                    r.streamSize = st.size;
                    r.priority = 1;
                    r.serviceProviderId = Int(info[0][4]);
                    rows.push_back(r);
                }
            }
            returnValue = 0;
            return DB_S_OK;
        });
}

namespace
{
DbStatus LookupQos(CDbConnection& conn, const std::string& name, Bandwidth::QosRule& q, bool& found)
{
    DbRows rows;
    DbStatus s = conn.Execute(
        "SELECT kind, overhead_bytes, efficiency_permille FROM qos_type WHERE qos_name = ?", {name}, &rows);
    found = s >= 0 && !rows.empty();
    if (found)
        q = {DbText(rows[0][0]) == "packet", Proc::Int(rows[0][1]), Proc::Int(rows[0][2])};
    return s;
}

// Both conversions take the audio rule, or the data rule of the named QoS type; the return value
// tells a bad service type or QoS name apart from the rule's own result.
template <class AudioRule, class DataRule>
DbStatus Convert(CDbConnection& db, const std::string& serviceType, const std::string& qosName,
                 int& returnValue, AudioRule audio, DataRule data)
{
    if (serviceType == "audio")
    {
        returnValue = audio();
        return DB_S_OK;
    }
    if (serviceType != "data")
    {
        returnValue = Bandwidth::kBadServiceType;
        return DB_S_OK;
    }
    Bandwidth::QosRule q;
    bool found = false;
    DbStatus s = LookupQos(db, qosName, q, found);
    if (s < 0)
        return s;
    returnValue = found ? data(q) : Bandwidth::kBadQosName;
    return DB_S_OK;
}
} // namespace

DbStatus CProductDatabase::CalcActualBytesPerPdu(const std::string& serviceType, int bitrate,
                                                 const std::string& qosName, int rate, int& size,
                                                 int& returnValue)
{
    size = 0;
    return Convert(
        m_db, serviceType, qosName, returnValue,
        [&] { return Bandwidth::AudioSizeFromBitrate(bitrate, rate, size); },
        [&](const Bandwidth::QosRule& q) { return Bandwidth::DataSizeFromBitrate(bitrate, rate, q, size); });
}

DbStatus CProductDatabase::CalcEffBitrate(const std::string& serviceType, int size,
                                          const std::string& qosName, int rate, int& bitrate,
                                          int& returnValue)
{
    bitrate = 0;
    return Convert(
        m_db, serviceType, qosName, returnValue,
        [&] { return Bandwidth::AudioBitrateFromSize(size, rate, bitrate); },
        [&](const Bandwidth::QosRule& q) { return Bandwidth::DataBitrateFromSize(size, rate, q, bitrate); });
}

CProcAnswer CProductDatabase::AdjustAudioBw(const std::string& mode, int baseConfigId, int channel,
                                            int streamId, int size, int programId)
{
    bool exact = mode == "blk-pr-audio-bytesperpdu";
    if (!exact && mode != "audio-limits-bytesperpdu")
        return Refuse("Unknown adjustment '" + mode + "'");
    DbRows rows;
    DbStatus s = m_db.Execute(
        "SELECT fixed_size, mpa_size FROM base_channel WHERE base_config_id = ? AND channel_id = ?",
        {int64_t{baseConfigId}, int64_t{channel}}, &rows);
    if (s < 0)
        return Failed(s);
    if (rows.empty())
        return Refuse("Channel P" + std::to_string(channel) + " is not part of base configuration " +
                      std::to_string(baseConfigId));
    int adjusted = size;
    if (exact)
    {
        // The main program's core stream takes exactly the base's main program part.
        if (programId == 0 && streamId == 0 && DbInt(rows[0][1]) > 0)
            adjusted = static_cast<int>(DbInt(rows[0][1]));
    }
    else
    {
        int stream = streamId == 1 ? 1 : 0;
        int upper = std::min(Bandwidth::AudioMaxSize(stream), static_cast<int>(DbInt(rows[0][0])));
        adjusted = std::max(Bandwidth::AudioMinSize(stream), std::min(size, upper));
    }
    pugi::xml_document doc;
    auto e = doc.append_child("AudioBw");
    e.text().set(adjusted);
    return Answer(e);
}
