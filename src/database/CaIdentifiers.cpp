/*
 * Reads, defaults and compares the three identifiers by which the ECM generator tells services
 * apart. Read checks what a command supplies, and Effective fills each unset value from the row
 * ids or the station unit. CheckUnique and StepOverDefault both compare these effective values
 * across the whole service table, so a default can collide with a stored id. Both expect the
 * service's own row to be in the table already.
 */
#include "CaIdentifiers.h"

#include "XmlAnswer.h"

#include <vector>

namespace CaIdentifiers
{
namespace
{
// Visible ASCII only: the text goes into the generator's messages and the broker's log lines.
bool IsProviderText(const std::string& text)
{
    if (text.empty() || text.size() > kMaxProviderText)
        return false;
    // Bytes above 127 fail whether char is signed or not: they are either negative, so below the
    // blank, or above '~'.
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

std::string ReadId(const pugi::xml_node& command, const char* name, bool& has, int64_t& value)
{
    // A child that is present but empty leaves has true and value 0, so a request for the default
    // can be told from a field that wasn't sent.
    has = XmlAnswer::HasChild(command, name);
    value = 0;
    const std::string text = XmlAnswer::ChildText(command, name);
    if (!has || text.empty())
        return {};
    // 0 is refused as typed input because Effective takes it to mean "not set".
    if (!XmlAnswer::ToInt(text, value) || value < 1 || value > kMaxId)
        return std::string(name) + " must be a number from 1 to 65535 (empty for the default)";
    return {};
}

std::string Shown(const CCaIdentifiers& ids)
{
    return "[" + ids.serviceProviderId + ":" + std::to_string(ids.serviceId) + ":" +
           std::to_string(ids.broadcastUnitId) + "]";
}
} // namespace

bool ParseStationUnit(const std::string& text, int& unit)
{
    int64_t value = 0;
    // On refusal unit keeps the value the caller had.
    if (!XmlAnswer::ToInt(text, value) || value < 1 || value > kMaxId)
        return false;
    unit = static_cast<int>(value);
    return true;
}

CCaIdentifiers Effective(const std::string& storedProvider, int64_t storedService, int64_t storedUnit,
                         int64_t providerRowId, int64_t serviceRowId, int stationUnit)
{
    CCaIdentifiers ids;
    // Each part falls back on its own. With nothing stored, provider row 3, service row 12 and
    // station unit 1 give [3:12:1]. Row ids aren't limited to kMaxId here, so code that uses
    // serviceId as an index must check its range.
    ids.serviceProviderId = storedProvider.empty() ? std::to_string(providerRowId) : storedProvider;
    ids.serviceId = static_cast<int>(storedService != 0 ? storedService : serviceRowId);
    ids.broadcastUnitId = static_cast<int>(storedUnit != 0 ? storedUnit : stationUnit);
    return ids;
}

std::string Read(const pugi::xml_node& command, SGiven& given)
{
    // Cleared first, so a reused structure keeps nothing from an earlier command. The first
    // refusal ends the checks and leaves the later fields unset; an empty result means all were
    // accepted.
    given = SGiven();
    given.hasProvider = XmlAnswer::HasChild(command, "CaServiceProviderID");
    given.provider = XmlAnswer::ChildText(command, "CaServiceProviderID");
    if (given.hasProvider && !given.provider.empty() && !IsProviderText(given.provider))
        return "CaServiceProviderID must have 1 to 7 visible characters without blanks (empty for the "
               "default)";
    std::string refusal = ReadId(command, "CaServiceID", given.hasService, given.service);
    if (refusal.empty())
        refusal = ReadId(command, "CaBroadcastUnitID", given.hasUnit, given.unit);
    return refusal;
}

namespace
{
struct SServiceIds
{
    int64_t rowId = 0;
    std::string name;
    CCaIdentifiers ids;
};

// The identifiers in force of every service; status < 0 when the database failed.
std::vector<SServiceIds> AllInForce(CDbBackend& db, int stationUnit, DbStatus& status)
{
    DbRows rows;
    status = db.Execute("SELECT service_id, sp_id, ca_provider_id, ca_service_id, ca_broadcast_unit_id,"
                        " service_name FROM service",
                        {}, &rows);
    std::vector<SServiceIds> all;
    if (status < 0)
        return all;
    // The indexes follow the column order of the SELECT above; change both together.
    for (const auto& r : rows)
        all.push_back({DbInt(r[0]), DbText(r[5]),
                       Effective(DbText(r[2]), DbInt(r[3]), DbInt(r[4]), DbInt(r[1]), DbInt(r[0]), stationUnit)});
    return all;
}

// The generator tells services apart by these alone.
bool SameForGenerator(const CCaIdentifiers& a, const CCaIdentifiers& b)
{
    // Just the first four characters of the provider count: "ABCD1" and "ABCD2" are the same,
    // while "12" and "123" differ.
    return a.serviceId == b.serviceId && a.broadcastUnitId == b.broadcastUnitId &&
           a.serviceProviderId.substr(0, 4) == b.serviceProviderId.substr(0, 4);
}

const SServiceIds* Find(const std::vector<SServiceIds>& all, int64_t rowId)
{
    for (const auto& s : all)
        if (s.rowId == rowId)
            return &s;
    return nullptr;
}
} // namespace

std::string CheckUnique(CDbBackend& db, int64_t serviceRowId, int stationUnit, DbStatus& status)
{
    const std::vector<SServiceIds> all = AllInForce(db, stationUnit, status);
    const SServiceIds* own = Find(all, serviceRowId);
    // An empty answer also covers a failed query and an unknown row, so the caller has to look at
    // status before taking it as unique.
    if (status < 0 || !own)
        return {};
    for (const auto& other : all)
        if (other.rowId != serviceRowId && SameForGenerator(other.ids, own->ids))
            return "The ECM generator identifiers " + Shown(own->ids) + " are already those of service '" +
                   other.name + "' " + Shown(other.ids);
    return {};
}

int64_t StepOverDefault(CDbBackend& db, int64_t serviceRowId, int stationUnit, DbStatus& status)
{
    const std::vector<SServiceIds> all = AllInForce(db, stationUnit, status);
    const SServiceIds* own = Find(all, serviceRowId);
    if (status < 0 || !own)
        return 0;
    // One entry per id, with index 0 unused, so an id serves directly as the index.
    std::vector<bool> held(kMaxId + 1, false);
    bool clash = false;
    for (const auto& other : all)
    {
        // Ids matter only among services with the same unit and provider prefix; the same number
        // elsewhere is no clash.
        if (other.rowId == serviceRowId || other.ids.broadcastUnitId != own->ids.broadcastUnitId ||
            other.ids.serviceProviderId.substr(0, 4) != own->ids.serviceProviderId.substr(0, 4))
            continue;
        // A defaulted row id can lie beyond the range. It can't be marked as held, but it still
        // takes part in the clash test.
        if (other.ids.serviceId >= 1 && other.ids.serviceId <= kMaxId)
            held[static_cast<size_t>(other.ids.serviceId)] = true;
        clash = clash || other.ids.serviceId == own->ids.serviceId;
    }
    // 0 means there is no id to step to: no clash, a failed query, an unknown row, or every id
    // held.
    if (!clash)
        return 0;
    // Upwards from the default, then from 1: the first id no other service holds.
    const int start = own->ids.serviceId >= 1 && own->ids.serviceId <= kMaxId ? own->ids.serviceId : 1;
    for (int i = 1; i <= kMaxId; ++i)
    {
        // Starts one above start and wraps from kMaxId to 1, reaching start itself last. If the
        // service defaults to 12 and others hold 12 and 13, the result is 14.
        const int candidate = (start - 1 + i) % kMaxId + 1;
        if (!held[static_cast<size_t>(candidate)])
            return candidate;
    }
    return 0;
}
} // namespace CaIdentifiers
