// Where the conditional-access manager and the service-information thread plug into the broker.
// Their code provides CreateBrenmoorExtensions() and defines KESTROM_BRENMOOR_CA for this library;
// without it the broker runs without them: services under conditional access cannot open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"

class CMS;
class CMainWindow;
class CProductDatabase;
#include "SessionThread.h"
struct CmsMessage;
class CmsQueue;
struct SBrenmoorConfig;

// What a long-lived thread of the extensions is created with.
struct SExtensionContext
{
    CProductDatabase* db = nullptr;
    CMS* cms = nullptr;
    CMainWindow* window = nullptr;
    const SBrenmoorConfig* config = nullptr;
    std::string sessionKey;
    std::string cmsAddress; // sigThread "0" or camThread "0"
};

// The conditional-access side of one data pipe (a service under conditional access).
struct SDataPipeCaContext
{
    int32_t serviceId = 0;
    int32_t caLevel = 0;
    std::string serviceProviderId; // at most 7 characters
    int32_t caServiceId = 0;
    int32_t broadcastUnitId = 0;
    CMS* cms = nullptr;
    CmsQueue* queue = nullptr; // the pipe's own queue (null when its subscription failed)
    std::string cmsAddress;    // the pipe's own address (dpThread, service id)
};

class IDataPipeCa
{
public:
    virtual ~IDataPipeCa() = default;
    // At session open: register the service and wait for its first keys (the pipe's stop event
    // ends the wait). False with the client's fault text.
    virtual bool Open(const SDataPipeCaContext& context, Event* stop, std::string& faultText) = 0;
    // A message popped from the pipe's queue; true when it was one of conditional access.
    virtual bool OnCmsMessage(const char* token, const CmsMessage* message) = 0;
    // At each GetData of Corvane: true when keys are due, with the cainfo answer (without its NUL)
    // that goes to Corvane in place of asking the client.
    virtual bool TakeKeysDue(std::string& cainfoAnswer) = 0;
    // The pipe ends (unregistration).
    virtual void Close() = 0;
};

class IBrenmoorExtensions
{
public:
    virtual ~IBrenmoorExtensions() = default;
    virtual std::unique_ptr<CSessionThread> CreateSigThread(const SExtensionContext&) { return nullptr; }
    virtual std::unique_ptr<CSessionThread> CreateCaManagerThread(const SExtensionContext&)
    {
        return nullptr;
    }
    // An ECM generator logged in: its connection goes to the running conditional-access manager.
    // False when it cannot take it (the facade closes the socket then).
    virtual bool AttachEcmgSession(CSessionThread* /*caManager*/, int32_t /*accountId*/, int /*socket*/,
                                   const std::string& /*sessionKey*/, std::vector<char> /*pending*/)
    {
        return false;
    }
    // The conditional-access side of a new data pipe; null leaves services under conditional
    // access unable to open.
    virtual std::unique_ptr<IDataPipeCa> CreateDataPipeCa() { return nullptr; }
    // The session list changed (the service-information thread rebuilds its image).
    virtual void OnSessionsUpdated(CSessionThread* /*sigThread*/) {}
};

#if defined(KESTROM_BRENMOOR_CA)
std::unique_ptr<IBrenmoorExtensions> CreateBrenmoorExtensions();
#endif
