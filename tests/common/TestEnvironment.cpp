// Linked into every test program. The README has a user set variables in their shell (first
// passwords, a database, ports, run folders, the tools' passwords); a test that inherited them
// would test the user's settings instead of its own, and so would every program it starts. They
// are cleared before any test runs; a test that wants one sets it.
#include <cstdlib>
#include <initializer_list>

namespace
{
[[maybe_unused]] const bool g_cleared = []
{
    for (const char* name : {"KESTROM_INITIAL_ADMIN_PASSWORD",
                             "KESTROM_INITIAL_ECMG_PASSWORD",
                             "KESTROM_DB_URI",
                             "KESTROM_ADMIN_PORT",
                             "KESTROM_ADMIN_XPORT",
                             "KESTROM_CV_PORT",
                             "KESTROM_BN_PORT",
                             "KESTROM_CAM_PORT",
                             "KESTROM_TARVEX_PORT",
                             "KESTROM_TARVEX_CTRL_PORT",
                             "KESTROM_LOG_PORT",
                             "KESTROM_LOG_FORWARD_PORT",
                             "KESTROM_RUN_DIR_WORK",
                             "KESTROM_RUN_NO_BUILD",
                             "KESTROM_RUN_BUILD",
                             "KESTROM_RUN_DIR",
                             "KESTROM_PROGRAM_DIR",
                             "KESTROM_PG_BINDIR",
                             "KESTROM_PASSWORD",
                             "KESTROM_ECMG_PASSWORD",
                             "KESTROM_SERVICE_PASSWORD",
                             "PGPASSWORD"})
        ::unsetenv(name);
    return true;
}();
} // namespace
