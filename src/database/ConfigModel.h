// A configuration as the procedures see it: its base channels and its services with streams, read
// from the database or from a Config element, and the rules that verify it.
#pragma once

#include "Bandwidth.h"
#include "DbBackend.h"

#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

struct CCfgStream
{
    int id = 0, size = 0, channel = 0;
};

struct CCfgService
{
    int id = 0;
    std::string name, type; // "audio" or "data"
    int progId = 0, rlsPort = 0, qosId = 0;
    std::string qosName;
    bool packet = false;
    std::vector<CCfgStream> streams;
};

struct CBaseChannel
{
    int total = 0, fixed = 0, mpa = 0;
};

struct CChannelUse
{
    int mpa = 0, sps = 0, stream = 0, packet = 0;
    int Used() const { return mpa + sps + stream + packet; }
};

struct CCfgModel
{
    int configId = 0, baseId = 0, mode = 0, selected = 0;
    std::string name;
    std::map<int, CBaseChannel> channels;
    std::vector<CCfgService> services;

    std::map<int, CChannelUse> Use() const;
};

namespace ConfigModel
{
DbStatus LoadBase(CDbBackend& db, int baseId, CCfgModel& model, bool& found);
// configId 0: the active configuration. found false when there is none.
DbStatus Load(CDbBackend& db, int configId, CCfgModel& model, bool& found);
DbStatus QosRules(CDbBackend& db, Bandwidth::QosRule& stream, Bandwidth::QosRule& packet);

// Reads and verifies a Config element (combinedID: an existing configuration; else name and
// baseConfigID: a new one). Returns the refusal text (empty when valid); status < 0 on a database failure.
std::string FromConfig(CDbBackend& db, const pugi::xml_node& config, CCfgModel& model, DbStatus& status);
// The answer of a successful verification.
std::string ChannelsAnswer(const CCfgModel& model);
// Replaces the configuration's services and streams by the model's.
DbStatus Store(CDbBackend& db, const CCfgModel& model);
} // namespace ConfigModel
