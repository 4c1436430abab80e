// The conditional-access side of a data pipe, as the pipe thread sees it (a seam the tests drive
// without a running manager).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"

class CMS;
class CProductDatabase;
#include "SessionThread.h"
struct CmsMessage;
class CmsQueue;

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
