/*
 * Copies a caller's payload into one newly allocated bus message, addresses it to each listed
 * thread and sends it, returning silently if any step fails.
 */
#include "CmsSend.h"

#include <cstring>

#include "CMS.h"
#include "CmsPayloads.h"

void CmsSendCopy(CMS* cms, const CmsSender& from, const char* token, const void* payload, int32_t size,
                 const std::vector<std::pair<const char*, std::string>>& to)
{
    if (!cms)
        return;
    CmsMessage* message = nullptr;
    if (!cms->cmsAllocMessage(&message, size))
        return;
    // With size 0 the payload pointer is not read, so it may be null.
    if (size > 0)
        std::memcpy(message->payload.get(), payload, static_cast<size_t>(size));
    cms->cmsSetMessageAddress(message, from.domain, from.program, from.thread, from.instance, token);
    for (const auto& [thread, instance] : to)
    {
        char address[CMS_ADDRESS_SIZE] = {};
        cmsMakeAddress(address, CMS_DOMAIN, CMS_PROGRAM, thread, instance.c_str());
        cms->cmsAddAddressee(message, address);
    }
    // The send gets the pointer's address, so a failed send is freed only while the pointer is
    // still set.
    if (!cms->cmsSendMessage(&message) && message)
        cms->cmsFreeMessage(&message);
}
