/*
 * Builds a configuration in memory as base channels plus services with their streams, checks it
 * and writes it back. Load fills the model from database rows, while FromConfig starts from a base
 * and adds one service at a time from the XML, stopping at the first refusal. One tally shared by
 * the services catches ids, programs and ports used twice, and the channel sums are compared with
 * the base at the end. FromConfig writes nothing: Store replaces the rows, and ChannelsAnswer
 * turns a model into the reply. Both result paths matter to a caller: a refusal text means bad
 * input, a negative status means the database failed.
 */
#include "ConfigModel.h"

#include "DbConnection.h"
#include "ProcCommon.h"
#include "XmlAnswer.h"

#include <set>
#include <sstream>

namespace
{
constexpr int kMaxAudioServices = 8; // the Tarvex's table of audio programs
constexpr int kMaxDataServices = 24; // and of data services
constexpr int kMaxProgram = 7;

// pugixml gives an empty string for a missing attribute, so an absent attribute and an empty one
// look the same to the checks below.
std::string Attr(const pugi::xml_node& n, const char* name)
{
    return n.attribute(name).value();
}
} // namespace

// Adds up the stream sizes per channel. An audio service's bytes go to mpa for program 0 and to
// sps for the other programs; a data service's go to packet or stream by its QoS kind. With
// streams of 3000 and 1000 on channel 1, both of program 2, that channel's sps is 4000.
std::map<int, CChannelUse> CCfgModel::Use() const
{
    std::map<int, CChannelUse> use;
    // Enters each base channel with zeros first, so that a channel no stream uses still appears in
    // the result.
    for (const auto& [channel, base] : channels)
        use[channel];
    for (const auto& s : services)
        for (const auto& st : s.streams)
        {
            CChannelUse& u = use[st.channel];
            if (s.type == "audio")
                (s.progId == 0 ? u.mpa : u.sps) += st.size;
            else
                (s.packet ? u.packet : u.stream) += st.size;
        }
    return use;
}

namespace ConfigModel
{
// Fills only the base part of the model: id, mode and channels. Channels are added to the map and
// old ones are not cleared, so the model should be fresh. Look at the status before found, since
// found is already true when the second query fails.
DbStatus LoadBase(CDbBackend& db, int baseId, CCfgModel& model, bool& found)
{
    DbRows rows;
    DbStatus s =
        db.Execute("SELECT mode FROM base_config WHERE base_config_id = ?", {int64_t{baseId}}, &rows);
    if (s < 0)
        return s;
    found = !rows.empty();
    // An unknown base is no database failure: the status stays good and found alone tells.
    if (!found)
        return DB_S_OK;
    model.baseId = baseId;
    model.mode = static_cast<int>(DbInt(rows[0][0]));
    rows.clear();
    s = db.Execute(
        "SELECT channel_id, total_size, fixed_size, mpa_size FROM base_channel WHERE base_config_id = ?"
        " ORDER BY channel_id",
        {int64_t{baseId}}, &rows);
    for (const auto& r : rows)
        model.channels[static_cast<int>(DbInt(r[0]))] = {
            static_cast<int>(DbInt(r[1])), static_cast<int>(DbInt(r[2])), static_cast<int>(DbInt(r[3]))};
    return s;
}

// Expects a fresh model, because services are appended to what it already holds. The base is
// loaded through LoadBase, then the services and streams come from a single joined query.
DbStatus Load(CDbBackend& db, int configId, CCfgModel& model, bool& found)
{
    DbRows rows;
    // Should several rows be marked selected, the one with the lowest config_id is taken.
    DbStatus s =
        configId == 0
            ? db.Execute("SELECT config_id, description, base_config_id, selected FROM kestrom_config"
                         " WHERE selected > 0 ORDER BY config_id LIMIT 1",
                         {}, &rows)
            : db.Execute("SELECT config_id, description, base_config_id, selected FROM kestrom_config"
                         " WHERE config_id = ?",
                         {int64_t{configId}}, &rows);
    if (s < 0)
        return s;
    found = !rows.empty();
    if (!found)
        return DB_S_OK;
    model.configId = static_cast<int>(DbInt(rows[0][0]));
    model.name = DbText(rows[0][1]);
    model.selected = static_cast<int>(DbInt(rows[0][3]));
    bool baseFound = false;
    if ((s = LoadBase(db, static_cast<int>(DbInt(rows[0][2])), model, baseFound)) < 0)
        return s;
    rows.clear();
    // An audio service has no QoS type, so that table is a LEFT JOIN; an inner join would drop the
    // audio services. The stream table is an inner join, so a service without streams does not
    // show up. The order by service id is what the grouping below relies on.
    s = db.Execute(
        "SELECT cs.service_id, s.service_name, s.service_type, cs.prog_id, cs.rls_port, cs.qos_type_id,"
        " q.qos_name, q.kind, st.stream_id, st.bw_size, st.channel_id FROM config_service cs"
        " JOIN service s ON s.service_id = cs.service_id"
        " LEFT JOIN qos_type q ON q.qos_type_id = cs.qos_type_id"
        " JOIN config_stream st ON st.config_id = cs.config_id AND st.service_id = cs.service_id"
        " WHERE cs.config_id = ? ORDER BY cs.service_id, st.stream_id",
        {int64_t{model.configId}}, &rows);
    if (s < 0)
        return s;
    for (const auto& r : rows)
    {
        int id = static_cast<int>(DbInt(r[0]));
        // A new service begins where the id differs from the last one read. Rows for service 5
        // stream 0, service 5 stream 1 and service 9 stream 0 give two services, the first with
        // two streams. Without the ORDER BY one service could be split in two.
        if (model.services.empty() || model.services.back().id != id)
        {
            CCfgService svc;
            svc.id = id;
            svc.name = DbText(r[1]);
            svc.type = DbText(r[2]);
            svc.progId = static_cast<int>(DbInt(r[3]));
            svc.rlsPort = static_cast<int>(DbInt(r[4]));
            svc.qosId = static_cast<int>(DbInt(r[5]));
            svc.qosName = DbText(r[6]);
            svc.packet = DbText(r[7]) == "packet";
            model.services.push_back(svc);
        }
        model.services.back().streams.push_back(
            {static_cast<int>(DbInt(r[8])), static_cast<int>(DbInt(r[9])), static_cast<int>(DbInt(r[10]))});
    }
    return DB_S_OK;
}

// Reads the overhead and efficiency of the two standard QoS types. Each row is assigned by its
// kind column and not by its name or position. A rule whose row is absent keeps the value the
// caller put there, so set defaults before the call.
DbStatus QosRules(CDbBackend& db, Bandwidth::QosRule& stream, Bandwidth::QosRule& packet)
{
    DbRows rows;
    DbStatus s = db.Execute("SELECT qos_name, overhead_bytes, efficiency_permille, kind FROM qos_type"
                            " WHERE qos_name IN ('Standard-Stream', 'Standard-Packet')",
                            {}, &rows);
    for (const auto& r : rows)
    {
        Bandwidth::QosRule q{DbText(r[3]) == "packet", static_cast<int>(DbInt(r[1])),
                             static_cast<int>(DbInt(r[2]))};
        (q.packet ? packet : stream) = q;
    }
    return s;
}

namespace
{
// What the services of one Config element may share only once.
struct CServiceTally
{
    std::set<int> ids, programs, ports;
    int audioCount = 0, dataCount = 0;
};

// The model a Config element starts from: an existing configuration (combinedID) without its
// services, or a new name over a base configuration. A refusal text, or empty.
std::string StartModel(CDbBackend& db, const pugi::xml_node& config, CCfgModel& model, DbStatus& status)
{
    int64_t v = 0;
    std::string combined = Attr(config, "combinedID");
    bool found = false;
    if (!combined.empty())
    {
        if (!XmlAnswer::ToInt(combined, v) || v <= 0)
            return "Configuration '" + combined + "' does not exist";
        if ((status = Load(db, static_cast<int>(v), model, found)) < 0)
            return {};
        if (!found)
            return "Configuration '" + combined + "' does not exist";
        // The element lists the full new set of services, so the stored ones must go; otherwise
        // they would count towards the channel use and be stored again.
        model.services.clear();
        return {};
    }
    model.name = Attr(config, "name");
    if (model.name.empty() || model.name.size() > 100)
        return "The configuration name must have 1 to 100 characters";
    DbRows rows;
    if ((status = db.Execute("SELECT 1 FROM kestrom_config WHERE description = ?", {model.name}, &rows)) < 0)
        return {};
    if (!rows.empty())
        return "A configuration named '" + model.name + "' already exists";
    // The order of the conditions matters: an id that is no number never reaches the query, and
    // its status is still good, so it ends in the refusal. Only a failed query returns an empty
    // text with a negative status.
    if (!XmlAnswer::ToInt(Attr(config, "baseConfigID"), v) ||
        (status = LoadBase(db, static_cast<int>(v), model, found)) < 0 || !found)
        return status < 0 ? std::string()
                          : "Base configuration '" + Attr(config, "baseConfigID") + "' does not exist";
    return {};
}

// A data stream's QoS type (taken from the service's first stream) and RLS port.
std::string ReadDataStream(CDbBackend& db, const pugi::xml_node& sn, const CCfgStream& st, CCfgService& svc,
                           CServiceTally& tally, DbStatus& status)
{
    if (st.id != 0)
        return "Service '" + svc.name + "': a data service has only stream 0";
    if (svc.qosName.empty())
    {
        svc.qosName = Attr(sn, "qosName");
        DbRows q;
        // The name is looked up as given. A missing qosName attribute is searched as an empty
        // name, and no row for it means a refusal.
        if ((status = db.Execute("SELECT qos_type_id, kind, overhead_bytes FROM qos_type WHERE qos_name = ?",
                                 {svc.qosName}, &q)) < 0)
            return {};
        if (q.empty())
            return "Service '" + svc.name + "': QoS type '" + svc.qosName + "' does not exist";
        svc.qosId = static_cast<int>(DbInt(q[0][0]));
        svc.packet = DbText(q[0][1]) == "packet";
        // The size must exceed the overhead so that at least one byte is left for data. With an
        // overhead of 20 bytes, a size of 20 is refused and 21 passes.
        if (st.size <= DbInt(q[0][2]))
            return "Service '" + svc.name + "': size " + std::to_string(st.size) + " is too small";
    }
    int64_t v = 0;
    if (!XmlAnswer::ToInt(Attr(sn, "rlsPort"), v) || v < 1 || v > 65535)
        return "Service '" + svc.name + "': the RLS port must be 1 to 65535";
    svc.rlsPort = static_cast<int>(v);
    // insert reports false in second when the value was already there, so one step both tests and
    // reserves the port for the whole configuration.
    if (!tally.ports.insert(svc.rlsPort).second)
        return "RLS port " + std::to_string(svc.rlsPort) + " is used twice";
    return {};
}

// One Stream element of a service, checked against the model's channels and its kind's limits.
std::string ReadStream(CDbBackend& db, const pugi::xml_node& sn, const CCfgModel& model, CCfgService& svc,
                       std::set<int>& streamIds, CServiceTally& tally, DbStatus& status)
{
    CCfgStream st;
    int64_t a = 0, b = 0, c = 0;
    if (!XmlAnswer::ToInt(Attr(sn, "id"), a) || !XmlAnswer::ToInt(Attr(sn, "size"), b) ||
        !XmlAnswer::ToInt(Attr(sn, "channel"), c))
        return "Service '" + svc.name + "': a stream needs a numeric id, size and channel";
    st = {static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)};
    // FromConfig later looks channels up with the inserting operator of the map; this check
    // ensures that only channels of the base get there.
    if (!model.channels.count(st.channel))
        return "Service '" + svc.name + "': channel P" + std::to_string(st.channel) +
               " is not part of the base configuration";
    if (!streamIds.insert(st.id).second)
        return "Service '" + svc.name + "': stream " + std::to_string(st.id) + " appears twice";
    if (svc.type == "audio")
    {
        if (st.id != 0 && st.id != 1)
            return "Service '" + svc.name + "': an audio stream is 0 (core) or 1 (enhanced)";
        // Both limits are inclusive and depend on the stream id, as core and enhanced streams have
        // separate ranges.
        if (st.size < Bandwidth::AudioMinSize(st.id) || st.size > Bandwidth::AudioMaxSize(st.id))
            return "Service '" + svc.name + "': stream " + std::to_string(st.id) + " size " +
                   std::to_string(st.size) + " is outside " + std::to_string(Bandwidth::AudioMinSize(st.id)) +
                   " to " + std::to_string(Bandwidth::AudioMaxSize(st.id)) + " bytes";
    }
    else
    {
        std::string refusal = ReadDataStream(db, sn, st, svc, tally, status);
        // Both must be tested: a database failure comes back with an empty text, and going on
        // would add a stream that was not checked.
        if (!refusal.empty() || status < 0)
            return refusal;
    }
    svc.streams.push_back(st);
    return {};
}

// One Service element: the service row, its kind's program or count limits, its streams.
std::string ReadService(CDbBackend& db, const pugi::xml_node& node, const CCfgModel& model, CCfgService& svc,
                        CServiceTally& tally, DbStatus& status)
{
    int64_t v = 0;
    std::string idText = Attr(node, "id");
    if (!XmlAnswer::ToInt(idText, v))
        return "Service '" + idText + "' does not exist";
    svc.id = static_cast<int>(v);
    DbRows rows;
    if ((status = db.Execute("SELECT service_name, service_type FROM service WHERE service_id = ?", {v},
                             &rows)) < 0)
        return {};
    if (rows.empty())
        return "Service '" + idText + "' does not exist";
    svc.name = DbText(rows[0][0]);
    svc.type = DbText(rows[0][1]);
    if (Attr(node, "type") != svc.type)
        return "Service '" + svc.name + "' is a " + svc.type + " service";
    // Entered only once the service is known to exist and its type agrees. The limits below are
    // counted afterwards, so a repeated service is reported as such and not as one too many.
    if (!tally.ids.insert(svc.id).second)
        return "Service '" + svc.name + "' appears twice";
    if (svc.type == "audio")
    {
        // The count goes up before the comparison: the eighth audio service makes it 8 and passes,
        // the ninth makes it 9 and is refused.
        if (++tally.audioCount > kMaxAudioServices)
            return "More than 8 audio services";
        if (!XmlAnswer::ToInt(Attr(node, "progID"), v) || v < 0 || v > kMaxProgram)
            return "Service '" + svc.name + "': the audio program must be 0 to 7";
        svc.progId = static_cast<int>(v);
        if (!tally.programs.insert(svc.progId).second)
            return "Audio program " + std::to_string(svc.progId) + " is used twice";
    }
    else if (++tally.dataCount > kMaxDataServices)
        return "More than 24 data services";
    std::set<int> streamIds;
    for (auto sn : node.children("Stream"))
    {
        std::string refusal = ReadStream(db, sn, model, svc, streamIds, tally, status);
        if (!refusal.empty() || status < 0)
            return refusal;
    }
    // An enhanced stream alone is not enough for audio, it needs its core stream 0. For other
    // services a non-empty list already means stream 0, because ReadDataStream accepts no other
    // id.
    if (svc.streams.empty() || (svc.type == "audio" && !streamIds.count(0)))
        return "Service '" + svc.name + "' has no stream 0";
    return {};
}
} // namespace

// Sets status itself, so the caller need not. On a refusal or failure the model may be partly
// filled and must not be stored.
std::string FromConfig(CDbBackend& db, const pugi::xml_node& config, CCfgModel& model, DbStatus& status)
{
    status = DB_S_OK;
    if (!config || std::string(config.name()) != "Config")
        return "The configuration has no Config element";
    std::string refusal = StartModel(db, config, model, status);
    if (!refusal.empty() || status < 0)
        return refusal;
    CServiceTally tally;
    for (auto node : config.children("Service"))
    {
        CCfgService svc;
        refusal = ReadService(db, node, model, svc, tally, status);
        if (!refusal.empty() || status < 0)
            return refusal;
        model.services.push_back(svc);
    }
    // Channel totals can be judged only when all services are in. Streams of 6000 and 5000 bytes
    // on a channel with 10000 fixed bytes need 11000 and are refused; exactly 10000 passes.
    for (const auto& [channel, use] : model.Use())
    {
        int fixed = model.channels[channel].fixed;
        if (use.Used() > fixed)
            return "Channel P" + std::to_string(channel) + " needs " + std::to_string(use.Used()) +
                   " bytes, " + std::to_string(fixed) + " are available";
    }
    return {};
}

// Meant for a model that passed FromConfig, where use never exceeds the fixed size and so free is
// never negative. A channel without streams is listed with used 0 and all of its fixed size free.
std::string ChannelsAnswer(const CCfgModel& model)
{
    pugi::xml_document doc;
    auto root = doc.append_child("Channels");
    auto use = model.Use();
    for (const auto& [channel, base] : model.channels)
    {
        const CChannelUse& u = use[channel];
        auto c = root.append_child("Channel");
        c.append_attribute("id").set_value(channel);
        c.append_attribute("name").set_value(Proc::ChannelName(std::to_string(channel)).c_str());
        c.append_attribute("totalSize").set_value(base.total);
        c.append_attribute("fixedSize").set_value(base.fixed);
        c.append_attribute("used").set_value(u.Used());
        c.append_attribute("free").set_value(base.fixed - u.Used());
    }
    return XmlAnswer::Text(root);
}

// Runs several statements without a transaction of its own, so the caller must provide one, or a
// failure halfway leaves the old services deleted and the new ones incomplete. model.configId must
// hold the real id; for a new configuration the caller sets it first, as FromConfig does not.
DbStatus Store(CDbBackend& db, const CCfgModel& model)
{
    // Streams are deleted before their services, and below each service is inserted before its
    // streams, so no stream row is ever without its service row.
    DbStatus s =
        db.Execute("DELETE FROM config_stream WHERE config_id = ?", {int64_t{model.configId}}, nullptr);
    if (s >= 0)
        s = db.Execute("DELETE FROM config_service WHERE config_id = ?", {int64_t{model.configId}}, nullptr);
    for (const auto& svc : model.services)
    {
        // Also catches a failure of the two deletes or of the previous service's inserts; the
        // first bad status is the one returned.
        if (s < 0)
            break;
        // An audio service has a program number; a data service an RLS port and a QoS type.
        std::vector<DbParam> row{int64_t{model.configId}, int64_t{svc.id}, nullptr, nullptr, nullptr};
        if (svc.type == "audio")
        {
            row[2] = int64_t{svc.progId};
        }
        else
        {
            row[3] = int64_t{svc.rlsPort};
            row[4] = int64_t{svc.qosId};
        }
        s = db.Execute("INSERT INTO config_service (config_id, service_id, prog_id, rls_port, qos_type_id)"
                       " VALUES (?, ?, ?, ?, ?)",
                       row, nullptr);
        for (const auto& st : svc.streams)
            if (s >= 0)
                s = db.Execute(
                    "INSERT INTO config_stream (config_id, service_id, stream_id, bw_size, channel_id)"
                    " VALUES (?, ?, ?, ?, ?)",
                    {int64_t{model.configId}, int64_t{svc.id}, int64_t{st.id}, int64_t{st.size},
                     int64_t{st.channel}},
                    nullptr);
    }
    return s;
}
} // namespace ConfigModel
