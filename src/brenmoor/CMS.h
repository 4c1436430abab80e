// In-process message system: threads subscribe under an address and receive copies of the
// messages addressed to it in their own queue, whose event they wait on.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Event.h"

constexpr int CMS_ADDRESS_SIZE = 50;
constexpr int CMS_TOKEN_SIZE = 15;
constexpr int CMS_HEADER_SIZE = CMS_ADDRESS_SIZE + CMS_TOKEN_SIZE;
constexpr int CMS_PART_SIZE = 15;    // domain, program and thread buffers of a split address
constexpr int CMS_INSTANCE_SIZE = 5; // instance buffer of a split address
constexpr int32_t CMS_MESSAGE_OVERHEAD = 88;
constexpr int32_t CMS_QUEUE_MAX_ELEMENTS = 100;
constexpr int32_t CMS_QUEUE_MAX_BYTES = 1000000;

enum ECmsClientType
{
    CMS_LOCAL = 0,
    CMS_REMOTE = 1
};

struct CmsAddress
{
    char text[CMS_ADDRESS_SIZE] = {};
};

struct CmsMessage
{
    std::vector<CmsAddress> addressees;
    // Sender address (50 bytes) directly followed by the token (15 bytes).
    char header[CMS_HEADER_SIZE] = {};
    int32_t payloadSize = 0;
    std::unique_ptr<unsigned char[]> payload;

    const char* Sender() const { return header; }
    const char* Token() const { return header + CMS_ADDRESS_SIZE; }
};

class CmsQueue
{
public:
    CmsQueue(int32_t maxElements, int32_t maxBytes, std::string owner);
    CmsQueue(const CmsQueue&) = delete;
    CmsQueue& operator=(const CmsQueue&) = delete;

    bool Push(CmsMessage* message);
    bool Pop(CmsMessage** message);
    // The oldest message without taking it; null when empty.
    CmsMessage* Peek();
    // Takes every queued message out (the caller frees them).
    std::vector<CmsMessage*> TakeAll();
    Event& GetEvent() { return m_event; }

    int32_t Elements();
    int32_t BytesUsed();
    void GetStatistics(int32_t* maxElementsSeen, int32_t* maxBytesSeen);
    void ResetStatistics();

private:
    std::mutex m_mutex;
    std::deque<CmsMessage*> m_messages;
    Event m_event{false, false};
    int32_t m_maxElements;
    int32_t m_maxBytes;
    int32_t m_bytesUsed = 0;
    int32_t m_elements = 0;
    int32_t m_maxBytesSeen = 0;
    int32_t m_maxElementsSeen = 0;
    std::string m_owner; // address, for the log of a dropped message
};

struct CmsSubscriber
{
    ECmsClientType type = CMS_LOCAL;
    std::unique_ptr<CmsQueue> queue;
    int32_t param1 = 0;
    int32_t param2 = 0;
    intptr_t handle = 0;
    char address[CMS_ADDRESS_SIZE] = {};
};

struct CmsListener
{
    ECmsClientType type = CMS_LOCAL;
    std::unique_ptr<CmsQueue> queue;
    std::vector<std::string> filters; // sender-address-and-token patterns (at most 65 characters)
};

// Writes "domain:program:thread:instance", parts cut at 15, 15, 15 and 5 characters and the whole
// at 49, into a 50-byte field.
void cmsMakeAddress(char* address, const char* domain, const char* program, const char* thread,
                    const char* instance);
// Parts into buffers of 15, 15, 15 and 5 bytes (each cut at 14, 14, 14 and 4 characters).
bool cmsSplitAddress(const char* address, char* domain, char* program, char* thread, char* instance);
// Sender parts as cmsSplitAddress gives them, and the token into a 15-byte buffer.
bool cmsGetMessageInfo(const CmsMessage* message, char* domain, char* program, char* thread, char* instance,
                       char* token);
// Pattern match with '?' (one character) and '*' (a run: to the end, or up to the next occurrence
// of the character that follows it).
bool cmsMatchToken(const char* text, const char* pattern);

class CMS
{
public:
    CMS() = default;
    ~CMS();
    CMS(const CMS&) = delete;
    CMS& operator=(const CMS&) = delete;

    bool cmsSubscribe(const char* address, CmsQueue** queue);
    bool cmsSubscribeRemote(const char* address, int32_t param1, int32_t param2, intptr_t handle,
                            CmsQueue** queue);
    bool cmsUnsubscribe(CmsQueue* queue);
    bool cmsSetSubscriberAddress(CmsQueue* queue, const char* address);
    bool cmsClearSubscriberAddress(CmsQueue* queue);

    bool cmsCreateNewListener(ECmsClientType type, CmsQueue** queue);
    bool cmsAddListenerFilter(CmsQueue* queue, const char* filter);
    bool cmsRemoveListenerFilter(CmsQueue* queue, const char* filter);
    bool cmsDeleteListener(CmsQueue* queue);

    bool cmsAllocMessage(CmsMessage** message, int32_t payloadSize);
    bool cmsSetMessageAddress(CmsMessage* message, const char* domain, const char* program,
                              const char* thread, const char* instance, const char* token);
    bool cmsAddAddressee(CmsMessage* message, const char* address);
    bool cmsSendMessage(CmsMessage** message);
    bool cmsFreeMessage(CmsMessage** message);

    bool cmsQueuePop(CmsQueue* queue, CmsMessage** message);
    CmsMessage* cmsQueuePeek(CmsQueue* queue);
    bool cmsQueueReset(CmsQueue* queue);

    // Live messages (allocated and not yet freed), for tests and the leak check at the end.
    size_t AllocatedCount();

private:
    bool Subscribe(ECmsClientType type, const char* address, CmsQueue** queue);
    CmsMessage* CopyFor(const CmsMessage* message, const char* address);
    void FreeLocked(CmsMessage* message);

    std::mutex m_subscriberMutex;
    std::mutex m_listenerMutex;
    std::set<CmsMessage*> m_allocated;
    std::map<CmsQueue*, std::unique_ptr<CmsSubscriber>> m_subscribers;
    std::map<CmsQueue*, std::unique_ptr<CmsListener>> m_listeners;
    bool m_listenerMode = false;
};
