// Conditional access and the service-information data service as the broker's extensions.
#include "BrenmoorExtensions.h"
#include "CaManagerThread.h"
#include "DataPipeCa.h"
#include "SIGThread.h"

namespace
{
// Joins the broker's extension interface to the concrete conditional-access classes. It keeps no
// state: each Create method builds a new object that the caller owns, and the other two act on
// threads passed in as base pointers.
class CBrenmoorCaExtensions : public IBrenmoorExtensions
{
public:
    std::unique_ptr<CSessionThread> CreateSigThread(const SExtensionContext& c) override
    {
        return std::make_unique<CSIGThread>(c.sessionKey, c.db, c.cms, c.cmsAddress);
    }
    std::unique_ptr<CSessionThread> CreateCaManagerThread(const SExtensionContext& c) override
    {
        return std::make_unique<CCaManagerThread>(c.db, c.sessionKey, c.cms, c.cmsAddress);
    }
    bool AttachEcmgSession(CSessionThread* caManager, int32_t accountId, int socket,
                           const std::string& sessionKey, std::vector<char> pending) override
    {
        // A null pointer or a session of another type gives a null cast, and the result is then
        // false without the socket having been touched.
        auto* manager = dynamic_cast<CCaManagerThread*>(caManager);
        return manager && manager->AttachEcmgSession(accountId, socket, sessionKey, std::move(pending));
    }
    std::unique_ptr<IDataPipeCa> CreateDataPipeCa() override { return std::make_unique<CDataPipeCa>(); }
    void OnSessionsUpdated(CSessionThread* sigThread) override
    {
        // Only signals the thread's event; a null or differently typed thread is ignored.
        if (auto* sig = dynamic_cast<CSIGThread*>(sigThread))
            sig->RebuildEvent()->Set();
    }
};
} // namespace

std::unique_ptr<IBrenmoorExtensions> CreateBrenmoorExtensions()
{
    return std::make_unique<CBrenmoorCaExtensions>();
}
