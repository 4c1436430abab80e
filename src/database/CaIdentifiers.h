// The identifiers by which the ECM generator knows a service: its provider text, its service id
// and the broadcast unit. A service keeps them in its row; an empty text or a 0 there takes the
// default: the provider's id, the service's own id, the station's broadcast unit.
#pragma once

#include "DbBackend.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>

struct CCaIdentifiers
{
    std::string serviceProviderId; // at most 7 characters
    int serviceId = 0;             // 16-bit
    int broadcastUnitId = 0;       // 16-bit
};

namespace CaIdentifiers
{
constexpr size_t kMaxProviderText = 7;
constexpr int kMaxId = 65535;

// The identifiers in force from the stored columns.
CCaIdentifiers Effective(const std::string& storedProvider, int64_t storedService, int64_t storedUnit,
                         int64_t providerRowId, int64_t serviceRowId, int stationUnit);

// The station's broadcast unit as kestromCfg.xml gives it (BN broadcastUnitID): decimal 1 to
// 65535. False for any other text.
bool ParseStationUnit(const std::string& text, int& unit);

// The optional elements CaServiceProviderID, CaServiceID and CaBroadcastUnitID of a
// CreateService or UpdateService. An element given empty asks for the default.
struct SGiven
{
    bool hasProvider = false, hasService = false, hasUnit = false;
    std::string provider;
    int64_t service = 0, unit = 0;
};
// Reads and checks them; the refusal text, or empty when they are well formed.
std::string Read(const pugi::xml_node& command, SGiven& given);

// The generator matches an update on the first four characters of the provider text and the two
// numbers: no two services may agree on those. The refusal text naming the other service, or
// empty; status < 0 when the database failed.
std::string CheckUnique(CDbBackend& db, int64_t serviceRowId, int stationUnit, DbStatus& status);

// For a service that takes the default service id: when another service already holds its
// identifiers (an operator may assign any number, also the id a later service takes by default),
// the next service id that no service under the same provider text and unit holds. 0 when its
// default is free (or no id is); status < 0 when the database failed.
int64_t StepOverDefault(CDbBackend& db, int64_t serviceRowId, int stationUnit, DbStatus& status);
} // namespace CaIdentifiers
