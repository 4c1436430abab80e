#include "TestDatabases.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "PgTestCommand.h"

namespace
{
std::atomic<int> g_counter{0};
} // namespace

CTestDatabase::~CTestDatabase()
{
    if (cleanup.empty())
        return;
    if (backend == "sqlite")
        std::filesystem::remove_all(cleanup);
    else
        PgTestCommand("DROP DATABASE IF EXISTS " + cleanup + " WITH (FORCE)");
}

CDbOpenOptions TestOptions()
{
    CDbOpenOptions o;
    o.initialAdminPassword = "admin-secret";
    o.initialEcmgPassword = "ecmg-secret";
    o.hashIterations = 1000;
    o.busyTimeoutMs = 20000;
    return o;
}

std::unique_ptr<CTestDatabase> MakeTestDatabase(const std::string& backend, std::string* skip)
{
    auto db = std::make_unique<CTestDatabase>();
    db->backend = backend;
    std::string unique = std::to_string(getpid()) + "_" + std::to_string(g_counter++);
    if (backend == "sqlite")
    {
        char tmpl[] = "/tmp/kestrom-dbtest-XXXXXX";
        db->cleanup = mkdtemp(tmpl);
        db->dataSource = db->cleanup + "/kestrom.db";
        return db;
    }
    const char* uri = std::getenv("KESTROM_TEST_PG_URI");
    if (!uri || !*uri)
    {
        *skip = "KESTROM_TEST_PG_URI is not set (scripts/test sets it)";
        return nullptr;
    }
    db->catalog = "kt_" + unique + "_" + std::to_string(std::rand() % 100000);
    db->dataSource = uri;
    if (!PgTestCommand("CREATE DATABASE " + db->catalog))
    {
        *skip = "cannot create a test database on " + std::string(uri);
        return nullptr;
    }
    db->cleanup = db->catalog;
    return db;
}

std::string MaskHashes(std::string text)
{
    // "$pbkdf2-sha256$<n>$<hex>$<hex>" -> "<hash>"
    const std::string prefix = "$pbkdf2-sha256$";
    size_t at;
    while ((at = text.find(prefix)) != std::string::npos)
    {
        size_t end = at + prefix.size();
        while (end < text.size() &&
               (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == '$'))
            ++end;
        text.replace(at, end - at, "<hash>");
    }
    return text;
}
