/*
 * Registers one service for conditional-access keys over CMS and keeps two key records ready to be
 * handed out as a cainfo document. Open sends the registration and drains the queue itself until
 * keys arrive; after that the owner passes messages to OnCmsMessage and collects the result with
 * TakeKeysDue. m_registered gates the calls between Open and Close, and m_keysPending says that
 * the slots or the level changed since the last answer.
 */
#include "DataPipeCa.h"

#include "BrenmoorLog.h"
#include "CMS.h"
#include "CaRecords.h"
#include "CommandResponse.h"
#include "MarkupSTL.h"
#include "Tick.h"

#include <cstring>
#include <poll.h>

// Best effort: without a CMS, or when the allocation fails, it returns silently, so a registration
// that was not sent shows up in Open as a time-out.
void CDataPipeCa::Send(const char* token, const void* payload, int32_t size)
{
    CMS* cms = m_context.cms;
    if (!cms)
        return;
    char domain[16], program[16], thread[16], instance[6];
    cmsSplitAddress(m_context.cmsAddress.c_str(), domain, program, thread, instance);
    CmsMessage* message = nullptr;
    if (!cms->cmsAllocMessage(&message, size))
        return;
    std::memcpy(message->payload.get(), payload, static_cast<size_t>(size));
    cms->cmsSetMessageAddress(message, domain, program, thread, instance, token);
    char to[CMS_ADDRESS_SIZE] = {};
    cmsMakeAddress(to, CMS_DOMAIN, CMS_PROGRAM, CMS_THREAD_CAM, "0");
    cms->cmsAddAddressee(message, to);
    KLOG(BN_DEBUG2, "Reg Msg Token --> %s :: %s", m_context.cmsAddress.c_str(), token);
    // The pointer is passed by address; if it is still set after a failed send, the message is
    // still ours to free.
    if (!cms->cmsSendMessage(&message) && message)
        cms->cmsFreeMessage(&message);
}

// Returns true once a key message has been taken. After a stop or a time-out m_registered stays
// true, so that Close still sends the unregistration. Without a CMS or a queue it returns false
// and leaves faultText as the caller set it.
bool CDataPipeCa::Open(const SDataPipeCaContext& context, Event* stop, std::string& faultText)
{
    m_context = context;
    m_caLevel = context.caLevel;
    if (!context.cms || !context.queue)
        return false;
    CAServRegPayload reg;
    std::memset(&reg, 0, sizeof reg);
    reg.value = 2;
    reg.caLevel = context.caLevel;
    reg.serviceId = context.serviceId;
    CopyField(reg.serviceProviderId, context.serviceProviderId);
    reg.caServiceId = context.caServiceId & 0xFFFF;
    reg.broadcastUnitId = context.broadcastUnitId & 0xFFFF;
    // A pipe that is reopened calls Open again without Close; a flag left from before must not
    // count as the new keys.
    m_keysPending = false;
    Send(CMS_TOKEN_CASERVREG, &reg, sizeof reg);
    // Set before the wait, because OnCmsMessage ignores messages until it is true.
    m_registered = true;

    // Every message is taken as it arrives (no sleeping while the queue fills); the wait ends
    // with the first keys, the pipe's stop, or the time-out.
    const uint64_t start = GetTickCount64();
    uint64_t nextNote = start + 5000;
    for (;;)
    {
        CmsMessage* message = nullptr;
        while (context.cms->cmsQueuePop(context.queue, &message))
        {
            // A CA level message sets m_keysPending too, so the token is checked as well: a level
            // alone does not end the wait.
            const bool keys = CmsTokenIs(message->Token(), CMS_TOKEN_CAKEYINFO);
            OnCmsMessage(message->Token(), message);
            context.cms->cmsFreeMessage(&message);
            if (keys && m_keysPending)
                return true;
        }
        const uint64_t now = GetTickCount64();
        if (now - start >= m_waitMs)
            break;
        if (now >= nextNote)
        {
            KLOG(BN_INFO, "sleeping waiting for CA INFO from CA-Manager.....");
            nextNote += 5000;
        }
        pollfd fds[2] = {{context.queue->GetEvent().Fd(), POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
        // Cannot wrap, as the time-out was checked above. With 24300 of 25000 ms gone the poll
        // lasts 700 ms; earlier it is cut to 1000 ms so that the note comes out on time.
        const uint64_t left = m_waitMs - (now - start);
        ::poll(fds, 2, static_cast<int>(left < 1000 ? left : 1000));
        if (fds[1].revents)
        {
            faultText = "open session failed: BN stopped while waiting for CA info";
            return false;
        }
        if (fds[0].revents)
            context.queue->GetEvent().Wait(0);
    }
    faultText = "open session failed: BN unable to get CA info";
    return false;
}

// The result says whether the message belonged to this class, not whether it was usable: a key
// message that is too short or has a count out of range returns true and changes nothing.
bool CDataPipeCa::OnCmsMessage(const char* token, const CmsMessage* message)
{
    if (!m_registered)
        return false;
    if (CmsTokenIs(token, CMS_TOKEN_CAKEYINFO))
    {
        if (message->payloadSize < static_cast<int32_t>(sizeof(CAKeyInfoPayload)))
            return true;
        CAKeyInfoPayload info;
        std::memcpy(&info, message->payload.get(), sizeof info);
        if (info.count < 1 || info.count > CA_MAX_KEY_RECORDS)
            return true;
        for (int i = 0; i < info.count; ++i)
        {
            // Key texts are secrets: only their windows go to the log.
            const CaKeyRecord& r = info.records[i];
            KLOG(BN_DEBUG3, "Record[%d]: id:%d seqNum:%d alfn start:%d stop:%d level:%d", i, r.serviceId,
                 r.seqNum & 0xFF, r.startAlfn, r.stopAlfn, r.caLevel);
        }
        // Two or more records replace both slots with the first two. A single record pushes the
        // slots along: slots 5 and 6 with a new record 7 become 6 and 7.
        if (info.count > 1)
        {
            m_slots[0] = info.records[0];
            m_slots[1] = info.records[1];
        }
        else
        {
            m_slots[0] = m_slots[1];
            m_slots[1] = info.records[0];
        }
        m_keysPending = true;
        return true;
    }
    if (CmsTokenIs(token, CMS_TOKEN_CALEVEL))
    {
        if (message->payloadSize >= static_cast<int32_t>(sizeof(CALevelPayload)))
        {
            CALevelPayload level;
            std::memcpy(&level, message->payload.get(), sizeof level);
            m_caLevel = level.caLevel;
            KLOG(BN_INFO, "new CA level %d for service %d", level.caLevel, level.serviceId);
            // A new level makes an answer due by itself; it goes out with the keys already in the
            // slots.
            m_keysPending = true;
        }
        return true;
    }
    return false;
}

std::string CDataPipeCa::BuildCaInfo(const CaKeyRecord& key0, const CaKeyRecord& key1, int32_t caLevel)
{
    CMarkupSTL xml;
    BeginCommandResponse(xml, "cainfo");
    xml.AddElem("cakeys");
    xml.AddAttrib("noOfKeys", 2);
    xml.AddAttrib("caLevel", caLevel);
    xml.IntoElem();
    for (const CaKeyRecord* k : {&key0, &key1})
    {
        xml.AddElem("key");
        // Only the low byte is written: sequence number 260 goes out as 4.
        xml.AddAttrib("seqNum", k->seqNum & 0xFF);
        xml.AddAttrib("alfnExpiration", k->stopAlfn);
        xml.AddAttrib("ecm", FieldText(k->ecm).c_str());
        xml.AddAttrib("cw", FieldText(k->cw).c_str());
    }
    return xml.GetDoc();
}

// Gives one answer per change: several key messages between two calls yield a single document
// built from the latest slots.
bool CDataPipeCa::TakeKeysDue(std::string& cainfoAnswer)
{
    if (!m_registered || !m_keysPending)
        return false;
    m_keysPending = false;
    cainfoAnswer = BuildCaInfo(m_slots[0], m_slots[1], m_caLevel);
    return true;
}

// A second call sends nothing, since the first one cleared m_registered.
void CDataPipeCa::Close()
{
    if (!m_registered)
        return;
    CAServUnRegPayload unreg{m_context.serviceId};
    Send(CMS_TOKEN_CASERVUNREG, &unreg, sizeof unreg);
    m_registered = false;
}
