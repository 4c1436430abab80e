// Creation and migration of the product database's schema, and its seed data.
#pragma once

#include "DbBackend.h"
#include "DbConnection.h"

#include <string>
#include <utility>
#include <vector>

class CSchema
{
public:
    // The schema version this build writes.
    static constexpr int kVersion = 1;
    // The database build reported by pr_get_build_info.
    static constexpr int kMajor = 3, kMinor = 1, kRevision = 0;

    // The longest password a login takes: a longer first password would lock its account out.
    static constexpr size_t kMaxFirstPassword = 20;

    // Runs inside a write transaction: creates a new database (schema and seed) or brings an
    // older one up to kVersion. Passwords generated for the first accounts go to generated. A
    // given first password longer than kMaxFirstPassword refuses the creation (DB_E_INVALIDARG); a
    // refusal that is no back-end failure (a newer schema) is said in refusal.
    static DbStatus CreateOrMigrate(CDbBackend& db, const CDbOpenOptions& options,
                                    std::vector<std::pair<std::string, std::string>>& generated,
                                    std::string& refusal);

    // The 32-bit hash of a MIME type text as "0x%08X" (its low 12 bits go to the Tarvex).
    static std::string MimeHash(const std::string& mime);
};
