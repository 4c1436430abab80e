#include "CaIdentifiers.h"

#include "XmlAnswer.h"

namespace CaIdentifiers
{
namespace
{
// Visible ASCII only: the text goes into the generator's messages and the broker's log lines.
bool IsProviderText(const std::string& text)
{
    if (text.empty() || text.size() > kMaxProviderText)
        return false;
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

std::string ReadId(const pugi::xml_node& command, const char* name, bool& has, int64_t& value)
{
    has = XmlAnswer::HasChild(command, name);
    value = 0;
    const std::string text = XmlAnswer::ChildText(command, name);
    if (!has || text.empty())
        return {};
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
    if (!XmlAnswer::ToInt(text, value) || value < 1 || value > kMaxId)
        return false;
    unit = static_cast<int>(value);
    return true;
}

CCaIdentifiers Effective(const std::string& storedProvider, int64_t storedService, int64_t storedUnit,
                         int64_t providerRowId, int64_t serviceRowId, int stationUnit)
{
    CCaIdentifiers ids;
    ids.serviceProviderId = storedProvider.empty() ? std::to_string(providerRowId) : storedProvider;
    ids.serviceId = static_cast<int>(storedService != 0 ? storedService : serviceRowId);
    ids.broadcastUnitId = static_cast<int>(storedUnit != 0 ? storedUnit : stationUnit);
    return ids;
}

std::string Read(const pugi::xml_node& command, SGiven& given)
{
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

std::string CheckUnique(CDbBackend& db, int64_t serviceRowId, int stationUnit, DbStatus& status)
{
    DbRows rows;
    status = db.Execute("SELECT service_id, sp_id, ca_provider_id, ca_service_id, ca_broadcast_unit_id,"
                        " service_name FROM service",
                        {}, &rows);
    if (status < 0)
        return {};
    auto effective = [&](const DbRow& r)
    { return Effective(DbText(r[2]), DbInt(r[3]), DbInt(r[4]), DbInt(r[1]), DbInt(r[0]), stationUnit); };
    const DbRow* own = nullptr;
    for (const auto& r : rows)
        if (DbInt(r[0]) == serviceRowId)
            own = &r;
    if (!own)
        return {};
    const CCaIdentifiers mine = effective(*own);
    for (const auto& r : rows)
    {
        if (DbInt(r[0]) == serviceRowId)
            continue;
        const CCaIdentifiers other = effective(r);
        if (other.serviceId == mine.serviceId && other.broadcastUnitId == mine.broadcastUnitId &&
            other.serviceProviderId.substr(0, 4) == mine.serviceProviderId.substr(0, 4))
            return "The ECM generator identifiers " + Shown(mine) + " are already those of service '" +
                   DbText(r[5]) + "' " + Shown(other);
    }
    return {};
}
} // namespace CaIdentifiers
