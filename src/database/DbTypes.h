// Values, rows and result codes shared by the database layer and its callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Result codes in the system's own form: 0 success, negative failure.
using DbStatus = int32_t;
constexpr DbStatus DB_S_OK = 0;
// A transaction body's answer "refused, undo everything": the call itself succeeded.
constexpr DbStatus DB_S_ROLLBACK = 1;
constexpr DbStatus DB_E_FAIL = static_cast<DbStatus>(0x80004005);
constexpr DbStatus DB_E_INVALIDARG = static_cast<DbStatus>(0x80070057);
// The provider's code for a constraint violation; callers turn it into the integrity text.
constexpr DbStatus DB_E_INTEGRITYVIOLATION = static_cast<DbStatus>(0x80040E2F);
constexpr DbStatus DB_E_NOTOPEN = static_cast<DbStatus>(0x80040E21);
constexpr DbStatus DB_E_UNKNOWNPROC = static_cast<DbStatus>(0x80040E14);

// A bound parameter: no value is ever spliced into statement text.
using DbParam = std::variant<std::nullptr_t, int64_t, std::string>;

// Every column comes back as text (NULL as no value), the same on both back ends.
using DbRow = std::vector<std::optional<std::string>>;
using DbRows = std::vector<DbRow>;

int64_t DbInt(const std::optional<std::string>& cell, int64_t fallback = 0);
std::string DbText(const std::optional<std::string>& cell);
