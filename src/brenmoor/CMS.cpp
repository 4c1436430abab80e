/*
 * Routes messages between threads of one process. A sender allocates a message, sets its sender
 * address and token, adds addressees and sends it; each addressee is matched as a pattern against
 * the subscribers' addresses, and matching local subscribers are offered the message or a copy on
 * their own queue. Queues hold plain pointers, while the set m_allocated records the live
 * messages, so whoever pops a message has to give it back through cmsFreeMessage.
 * m_subscriberMutex guards that set and the subscribers. It is taken before m_listenerMutex, and a
 * queue's own mutex comes after both.
 */
#include "CMS.h"

#include <algorithm>
#include <cstring>

#include "BrenmoorLog.h"

namespace
{
// Longer texts and patterns are only logged by cmsMatchToken; they are still matched in full.
constexpr size_t kMaxMatchLength = CMS_HEADER_SIZE;

// Copies at most max characters of src to dst and terminates it.
void CopyCut(char* dst, const char* src, size_t max)
{
    // Reads at most max characters, so src may be a fixed field without a NUL. dst needs max + 1
    // bytes, and a null src gives an empty string.
    size_t n = 0;
    if (src)
        while (n < max && src[n])
            ++n;
    // memcpy must not get a null pointer even for zero bytes, hence the empty literal.
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

size_t BoundedLength(const char* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return n;
}

bool HasWildcard(const char* text)
{
    return std::strpbrk(text, "?*") != nullptr;
}

// What a message counts against its queue's byte limit. The fixed overhead makes messages without
// payload count too: a payload of 9912 bytes counts 10000, so 100 of them fill the 1000000 bytes
// exactly.
int32_t Accounted(const CmsMessage* message)
{
    return message->payloadSize + CMS_MESSAGE_OVERHEAD;
}
} // namespace

void cmsMakeAddress(char* address, const char* domain, const char* program, const char* thread,
                    const char* instance)
{
    // The parts may add up to 53 characters; the field holds 49 and its NUL.
    char text[64];
    char part[16];
    text[0] = '\0';
    CopyCut(part, domain, 15);
    std::strcat(text, part);
    std::strcat(text, ":");
    CopyCut(part, program, 15);
    std::strcat(text, part);
    std::strcat(text, ":");
    CopyCut(part, thread, 15);
    std::strcat(text, part);
    std::strcat(text, ":");
    CopyCut(part, instance, 5);
    std::strcat(text, part);
    // The cut falls on the instance first: three parts of 15 characters and three colons take 48
    // of the 49 places, which leaves one character of the instance.
    CopyCut(address, text, CMS_ADDRESS_SIZE - 1);
}

bool cmsSplitAddress(const char* address, char* domain, char* program, char* thread, char* instance)
{
    if (!address || !domain || !program || !thread || !instance)
        return false;
    char* out[4] = {domain, program, thread, instance};
    const size_t max[4] = {CMS_PART_SIZE - 1, CMS_PART_SIZE - 1, CMS_PART_SIZE - 1, CMS_INSTANCE_SIZE - 1};
    const char* p = address;
    // The search for colons stays inside the 50-byte field even when it has no NUL.
    const char* end = address + BoundedLength(address, CMS_ADDRESS_SIZE - 1);
    for (int i = 0; i < 4; ++i)
    {
        // The last part takes all that remains, colons included: "a:b:c:d:e" gives the instance
        // "d:e". Missing parts come out empty, as "a:b" leaves thread and instance empty.
        const char* stop = (i < 3) ? std::find(p, end, ':') : end;
        // The temporary string ends the part at its colon; CopyCut alone would run on into the
        // next part. An overlong part is cut without shifting those after it, since p moves on
        // from the colon.
        CopyCut(out[i], std::string(p, stop).c_str(), max[i]);
        p = (stop < end) ? stop + 1 : end;
    }
    return true;
}

bool cmsGetMessageInfo(const CmsMessage* message, char* domain, char* program, char* thread, char* instance,
                       char* token)
{
    if (!message || !token)
        return false;
    char sender[CMS_ADDRESS_SIZE];
    CopyCut(sender, message->Sender(), CMS_ADDRESS_SIZE - 1);
    // The token is written before the part buffers are checked, so it is filled even when a null
    // part buffer makes the result false.
    CopyCut(token, message->Token(), CMS_TOKEN_SIZE - 1);
    return cmsSplitAddress(sender, domain, program, thread, instance);
}

// Walks text and pattern once and never goes back to an earlier '*'. With "a:*:7", the text
// "a:b:7" matches, but "a:b:c:7" does not: the '*' stops at the colon after b, and then '7' meets
// 'c'.
bool cmsMatchToken(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return false;
    for (const char* s : {text, pattern})
    {
        const size_t len = std::strlen(s);
        if (len > kMaxMatchLength)
            KLOG(BN_WARNING, "Token length exceeds maximum (%d): %s (len = %d)",
                 static_cast<int>(kMaxMatchLength), s, static_cast<int>(len));
    }
    if (!*pattern)
        return !*text;
    const char* t = text;
    const char* p = pattern;
    while (*p)
    {
        if (*p == '*')
        {
            while (*p == '*')
                ++p;
            // A '*' at the end takes whatever is left, colons or nothing at all, so "a*" matches
            // "a" as well.
            if (!*p)
                return true;
            while (*t && *t != *p)
                ++t;
            if (!*t)
                return false;
            // t now stands on the character that follows the '*'; the next round compares and
            // consumes it.
            continue;
        }
        if (!*t)
            return false;
        if (*p != '?' && *p != *t)
            return false;
        ++p;
        ++t;
    }
    return !*t;
}

// ---------------------------------------------------------------------------------------------

CmsQueue::CmsQueue(int32_t maxElements, int32_t maxBytes, std::string owner)
    : m_maxElements(maxElements), m_maxBytes(maxBytes), m_owner(std::move(owner))
{
}

// Both limits are checked before anything changes. On false the queue has not taken the message,
// and the caller still has to free it.
bool CmsQueue::Push(CmsMessage* message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Summed in 64 bits so that a large payload cannot wrap the total and slip under the limit. A
    // total equal to the limit is accepted.
    const int64_t newBytes = int64_t{m_bytesUsed} + Accounted(message);
    if (newBytes > m_maxBytes)
    {
        KLOG(BN_ERROR, "%s %s %d, used bytes %d new bytes %d ",
             "Error cmsQueuePush failed:", "exceeded max bytes", m_maxBytes, m_bytesUsed,
             static_cast<int>(newBytes));
        KLOG(BN_ERROR, "message %.14s dropped for %s", message->Token(), m_owner.c_str());
        return false;
    }
    if (m_elements + 1 > m_maxElements)
    {
        KLOG(BN_ERROR, "Error cmsQueuePush failed queue is full");
        KLOG(BN_ERROR, "message %.14s dropped for %s", message->Token(), m_owner.c_str());
        return false;
    }
    m_bytesUsed = static_cast<int32_t>(newBytes);
    ++m_elements;
    m_maxBytesSeen = std::max(m_maxBytesSeen, m_bytesUsed);
    m_maxElementsSeen = std::max(m_maxElementsSeen, m_elements);
    m_messages.push_back(message);
    m_event.Set();
    return true;
}

bool CmsQueue::Pop(CmsMessage** message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first and set again below while messages remain, so a reader that takes one message
    // per wake-up is signalled for the rest. Both happen under the queue's mutex, as does the Set
    // in Push, so the event and the contents change together.
    m_event.Reset();
    if (!message || m_messages.empty())
        return false;
    CmsMessage* m = m_messages.front();
    m_messages.pop_front();
    const int32_t amount = Accounted(m);
    if (m_elements == 0)
        KLOG(BN_ERROR, "Error in queue elements calculation. %s",
             "Popped an element when number of elements in queue was 0");
    else
        --m_elements;
    // On a mismatch the counter is logged and left as it is, so it cannot go negative.
    if (m_bytesUsed < amount)
        KLOG(BN_ERROR, "Error in bytes used calculation. %s%d%s%d%s", "Bytes in queue (", m_bytesUsed,
             "less than bytes (", amount, "being removed");
    else
        m_bytesUsed -= amount;
    if (!m_messages.empty())
        m_event.Set();
    *message = m;
    return true;
}

// The message stays in the queue. The pointer holds only until someone pops and frees the message,
// or the queue is reset or unsubscribed.
CmsMessage* CmsQueue::Peek()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.empty() ? nullptr : m_messages.front();
}

// The messages are still in m_allocated, so the caller frees them with FreeLocked. The peak
// statistics are kept.
std::vector<CmsMessage*> CmsQueue::TakeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CmsMessage*> all(m_messages.begin(), m_messages.end());
    m_messages.clear();
    m_elements = 0;
    m_bytesUsed = 0;
    m_event.Reset();
    return all;
}

int32_t CmsQueue::Elements()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_elements;
}

int32_t CmsQueue::BytesUsed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesUsed;
}

void CmsQueue::GetStatistics(int32_t* maxElementsSeen, int32_t* maxBytesSeen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (maxElementsSeen)
        *maxElementsSeen = m_maxElementsSeen;
    if (maxBytesSeen)
        *maxBytesSeen = m_maxBytesSeen;
}

// Peaks restart from the present fill, not from zero: with three messages queued, the element peak
// becomes 3.
void CmsQueue::ResetStatistics()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxElementsSeen = m_elements;
    m_maxBytesSeen = m_bytesUsed;
}

// ---------------------------------------------------------------------------------------------

CMS::~CMS()
{
    // Frees every live message, whether queued or popped and still held by a thread, so threads
    // must be done with theirs by now. The queues do not delete their messages, so dropping them
    // afterwards frees nothing twice.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (CmsMessage* m : m_allocated)
        delete m;
    m_allocated.clear();
    m_subscribers.clear();
    m_listeners.clear();
}

bool CMS::Subscribe(ECmsClientType type, const char* address, CmsQueue** queue)
{
    if (!address)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_subscriberMutex);
        // Stored addresses contain no wildcards, so used as the pattern they match only an equal
        // address.
        for (const auto& [q, sub] : m_subscribers)
            if (cmsMatchToken(address, sub->address))
            {
                KLOG(BN_WARNING, "Address token %s already subscribed, ignoring", address);
                KLOG(BN_ERROR, "Subscriber address token already subscribed, ignoring");
                return false;
            }
    }
    if (HasWildcard(address))
    {
        KLOG(BN_ERROR, "Subscriber address token may not contain wildcard characters");
        return false;
    }
    if (!queue)
    {
        KLOG(BN_INFO, "Address of subscriberQueue passed in as NULL");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    auto sub = std::make_unique<CmsSubscriber>();
    sub->type = type;
    CopyCut(sub->address, address, CMS_ADDRESS_SIZE - 1);
    // The queue keeps this address as its name in the log, even after cmsSetSubscriberAddress
    // changes the subscriber's.
    sub->queue = std::make_unique<CmsQueue>(CMS_QUEUE_MAX_ELEMENTS, CMS_QUEUE_MAX_BYTES, sub->address);
    // The queue's pointer is both the map key and the caller's handle. It stays valid until
    // cmsUnsubscribe, because the queue lives on the heap.
    CmsQueue* q = sub->queue.get();
    m_subscribers.emplace(q, std::move(sub));
    *queue = q;
    return true;
}

bool CMS::cmsSubscribe(const char* address, CmsQueue** queue)
{
    return Subscribe(CMS_LOCAL, address, queue);
}

bool CMS::cmsSubscribeRemote(const char* address, int32_t param1, int32_t param2, intptr_t handle,
                             CmsQueue** queue)
{
    if (!Subscribe(CMS_REMOTE, address, queue))
        return false;
    // Subscribe has released the mutex, which is not recursive, so it is taken again here.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    CmsSubscriber& sub = *m_subscribers[*queue];
    sub.param1 = param1;
    sub.param2 = param2;
    sub.handle = handle;
    return true;
}

bool CMS::cmsUnsubscribe(CmsQueue* queue)
{
    if (!queue)
    {
        KLOG(BN_INFO, "NULL subscriberQueue pointer was passed in");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    // Looked up by pointer value without touching the queue, so an unknown pointer gives false.
    auto it = m_subscribers.find(queue);
    if (it == m_subscribers.end())
    {
        KLOG(BN_INFO, "local subscriber (%8lx) not in subscriber list",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(queue)));
        return false;
    }
    if (it->second->type != CMS_LOCAL && it->second->type != CMS_REMOTE)
        KLOG(BN_INFO, "Subscriber client type not LOCAL or REMOTE");
    // Only messages still queued are freed; those already popped remain their holder's to free.
    for (CmsMessage* m : queue->TakeAll())
        FreeLocked(m);
    // Deletes the queue together with its event, so no thread may still be waiting on it or
    // popping from it.
    m_subscribers.erase(it);
    return true;
}

bool CMS::cmsSetSubscriberAddress(CmsQueue* queue, const char* address)
{
    if (!address || HasWildcard(address))
        return false;
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    auto it = m_subscribers.find(queue);
    if (it == m_subscribers.end())
        return false;
    CopyCut(it->second->address, address, CMS_ADDRESS_SIZE - 1);
    return true;
}

bool CMS::cmsClearSubscriberAddress(CmsQueue* queue)
{
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    auto it = m_subscribers.find(queue);
    if (it == m_subscribers.end())
        return false;
    // An empty address is matched only by an empty addressee or one made of '*' alone. The
    // subscription and its queued messages stay.
    std::memset(it->second->address, 0, CMS_ADDRESS_SIZE);
    return true;
}

bool CMS::cmsCreateNewListener(ECmsClientType type, CmsQueue** queue)
{
    if (!queue)
        return false;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    auto listener = std::make_unique<CmsListener>();
    listener->type = type;
    listener->queue = std::make_unique<CmsQueue>(CMS_QUEUE_MAX_ELEMENTS, CMS_QUEUE_MAX_BYTES, "listener");
    *queue = listener->queue.get();
    m_listeners.emplace(*queue, std::move(listener));
    // Stays set after the last listener is deleted, so later sends still take the listener branch.
    // A new listener gets nothing until a filter is added.
    m_listenerMode = true;
    return true;
}

bool CMS::cmsAddListenerFilter(CmsQueue* queue, const char* filter)
{
    if (!filter)
        return false;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    auto it = m_listeners.find(queue);
    if (it == m_listeners.end())
        return false;
    it->second->filters.emplace_back(filter, BoundedLength(filter, CMS_HEADER_SIZE));
    return true;
}

bool CMS::cmsRemoveListenerFilter(CmsQueue* queue, const char* filter)
{
    if (!filter)
        return false;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    auto it = m_listeners.find(queue);
    if (it == m_listeners.end())
        return false;
    auto& filters = it->second->filters;
    // Cut to the same length as when it was added, or an overlong filter would not be found. One
    // equal entry is removed, so a filter added twice needs two removals.
    auto f = std::find(filters.begin(), filters.end(),
                       std::string(filter, BoundedLength(filter, CMS_HEADER_SIZE)));
    if (f == filters.end())
        return false;
    filters.erase(f);
    return true;
}

bool CMS::cmsDeleteListener(CmsQueue* queue)
{
    std::unique_ptr<CmsListener> gone;
    {
        // This lock must be released before m_subscriberMutex is taken: cmsSendMessage takes the
        // two in the opposite order, and holding both here could deadlock. Sends push to listeners
        // under this mutex, so nothing more arrives once the entry is gone.
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        auto it = m_listeners.find(queue);
        if (it == m_listeners.end())
            return false;
        gone = std::move(it->second);
        m_listeners.erase(it);
    }
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (CmsMessage* m : gone->queue->TakeAll())
        FreeLocked(m);
    return true;
}

bool CMS::cmsAllocMessage(CmsMessage** message, int32_t payloadSize)
{
    // The caller's pointer must be null on entry, which keeps a message it still holds from being
    // overwritten. cmsFreeMessage and a completed send set it to null, so the variable can be used
    // again.
    if (!message || *message)
    {
        KLOG(BN_INFO, "Bad message pointer passed in arg 1, ignoring");
        return false;
    }
    if (payloadSize < 0)
        return false;
    auto m = std::make_unique<CmsMessage>();
    m->payloadSize = payloadSize;
    // The payload starts zeroed; with size 0 it stays null.
    if (payloadSize > 0)
        m->payload = std::make_unique<unsigned char[]>(static_cast<size_t>(payloadSize));
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    *message = m.release();
    m_allocated.insert(*message);
    return true;
}

bool CMS::cmsSetMessageAddress(CmsMessage* message, const char* domain, const char* program,
                               const char* thread, const char* instance, const char* token)
{
    if (!message)
        return false;
    // Clears the whole header so that nothing of a longer earlier address or token is left behind
    // a shorter one.
    std::memset(message->header, 0, sizeof message->header);
    cmsMakeAddress(message->header, domain, program, thread, instance);
    CopyCut(message->header + CMS_ADDRESS_SIZE, token, CMS_TOKEN_SIZE - 1);
    return true;
}

// The address may contain '?' and '*', so one addressee can reach several subscribers.
bool CMS::cmsAddAddressee(CmsMessage* message, const char* address)
{
    if (!message || !address)
        return false;
    CmsAddress a;
    CopyCut(a.text, address, CMS_ADDRESS_SIZE - 1);
    message->addressees.push_back(a);
    return true;
}

// The caller holds m_subscriberMutex, since the copy is entered in m_allocated. The copy names
// only its receiver, not the original's addressees.
CmsMessage* CMS::CopyFor(const CmsMessage* message, const char* address)
{
    auto copy = std::make_unique<CmsMessage>();
    std::memcpy(copy->header, message->header, sizeof copy->header);
    copy->payloadSize = message->payloadSize;
    if (message->payloadSize > 0)
    {
        // Without memory for the payload, this one receiver goes without instead of an exception
        // ending the whole send.
        copy->payload.reset(new (std::nothrow) unsigned char[static_cast<size_t>(message->payloadSize)]);
        if (!copy->payload)
        {
            KLOG(BN_ERROR, "Could not allocate memory for message");
            return nullptr;
        }
        std::memcpy(copy->payload.get(), message->payload.get(), static_cast<size_t>(message->payloadSize));
    }
    CmsAddress a;
    CopyCut(a.text, address, CMS_ADDRESS_SIZE - 1);
    copy->addressees.push_back(a);
    m_allocated.insert(copy.get());
    return copy.release();
}

// The caller holds m_subscriberMutex. The message must already be out of its queue, which would
// otherwise keep a dangling pointer.
void CMS::FreeLocked(CmsMessage* message)
{
    m_allocated.erase(message);
    delete message;
}

// Once the message is accepted it belongs to the CMS, and *message is null on return whatever the
// result. True means that some subscriber matched, not that a queue took the message: one refused
// by a full queue is freed and the result is still true.
bool CMS::cmsSendMessage(CmsMessage** message)
{
    if (!message || !*message)
        return false;
    // Held for the whole send, so that no matched subscriber can be unsubscribed, and its queue
    // deleted, before the push.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    CmsMessage* m = *message;
    if (!m_allocated.count(m))
    {
        KLOG(BN_WARNING, "Message buffer was not %s", "allocated by CMS, message not sent");
        return false;
    }
    char token[CMS_TOKEN_SIZE];
    CopyCut(token, m->Token(), CMS_TOKEN_SIZE - 1);
    char sender[CMS_ADDRESS_SIZE];
    CopyCut(sender, m->Sender(), CMS_ADDRESS_SIZE - 1);

    if (m_listenerMode)
    {
        std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
        bool any = false;
        for (auto& [q, listener] : m_listeners)
            for (const std::string& f : listener->filters)
            {
                // A filter is split by position: the first 50 characters are matched with the
                // sender, the rest with the token. A run of '*' acts as one, so "a:b:c:d" can be
                // padded with 43 of them. With 50 characters or fewer the token pattern is empty
                // and matches only an empty token.
                const std::string addressPattern = f.substr(0, std::min<size_t>(f.size(), CMS_ADDRESS_SIZE));
                const std::string tokenPattern =
                    f.size() > CMS_ADDRESS_SIZE ? f.substr(CMS_ADDRESS_SIZE) : "";
                if (cmsMatchToken(sender, addressPattern.c_str()) &&
                    cmsMatchToken(token, tokenPattern.c_str()))
                {
                    any = true;
                    if (CmsMessage* copy = CopyFor(m, "listener"); copy && !q->Push(copy))
                        FreeLocked(copy);
                    // Leaves only this listener's filters, so a listener gets at most one copy
                    // however many of its filters match.
                    break;
                }
            }
        if (!any)
            KLOG(BN_INFO, "No listeners for message token (%s)", token);
    }

    std::vector<CmsSubscriber*> delivery;
    for (const CmsAddress& addressee : m->addressees)
    {
        bool found = false;
        for (auto& [q, sub] : m_subscribers)
            if (cmsMatchToken(sub->address, addressee.text))
            {
                delivery.push_back(sub.get());
                found = true;
            }
        if (!found)
            KLOG(BN_INFO, "No subscriber found for addressee (%s)", addressee.text);
    }
    m->addressees.clear();
    delivery.erase(std::unique(delivery.begin(), delivery.end()), delivery.end());

    // Listeners have had their copies by now; only subscribers decide the result.
    if (delivery.empty())
    {
        KLOG(BN_INFO, "No subscribers for message token (%s)", sender);
        FreeLocked(m);
        *message = nullptr;
        return false;
    }
    for (size_t i = 0; i < delivery.size(); ++i)
    {
        CmsSubscriber* sub = delivery[i];
        // The last receiver gets the original and the others get copies: three local subscribers
        // take two copies and the original. It must go last, because its receiver could pop and
        // change it while copies were still being made from it.
        const bool last = i + 1 == delivery.size();
        CmsMessage* item = nullptr;
        if (last)
        {
            item = m;
            CmsAddress a;
            CopyCut(a.text, sub->address, CMS_ADDRESS_SIZE - 1);
            item->addressees.push_back(a);
        }
        else if (sub->type == CMS_LOCAL)
        {
            item = CopyFor(m, sub->address);
            if (!item)
                continue;
        }
        // Nothing is queued for a subscriber that is not local. When it is last in the list, the
        // original is freed here.
        if (sub->type != CMS_LOCAL)
        {
            if (sub->type != CMS_REMOTE)
                KLOG(BN_ERROR, "Invalid subscriberType specified");
            if (item)
                FreeLocked(item);
            continue;
        }
        if (!sub->queue->Push(item))
            FreeLocked(item);
    }
    *message = nullptr;
    return true;
}

// Meant for popped messages and for those never sent. One seen through cmsQueuePeek is still
// queued and must be popped first.
bool CMS::cmsFreeMessage(CmsMessage** message)
{
    if (!message || !*message)
        return false;
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    if (!m_allocated.count(*message))
    {
        KLOG(BN_INFO, "Attempt to delete memory not allocated by CMS, ignoring");
        return false;
    }
    FreeLocked(*message);
    *message = nullptr;
    return true;
}

// Does not wait: an empty queue gives false. The queue is not looked up, so it must still be
// subscribed.
bool CMS::cmsQueuePop(CmsQueue* queue, CmsMessage** message)
{
    if (!queue || !message)
        return false;
    return queue->Pop(message);
}

CmsMessage* CMS::cmsQueuePeek(CmsQueue* queue)
{
    return queue ? queue->Peek() : nullptr;
}

bool CMS::cmsQueueReset(CmsQueue* queue)
{
    if (!queue)
        return false;
    // Sends push under this mutex, so no message can arrive between emptying the queue and reading
    // its counters.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (CmsMessage* m : queue->TakeAll())
        FreeLocked(m);
    const int32_t elements = queue->Elements();
    const int32_t bytes = queue->BytesUsed();
    if (elements != 0 || bytes != 0)
        KLOG(BN_ERROR, "Error cmsQueueReset failed leftover ele::bytes %d::%d setting to zero", elements,
             bytes);
    return true;
}

// Counts queued messages as well as those held by threads. Sending one message to three local
// subscribers raises the count from 1 to 3 when every queue accepts.
size_t CMS::AllocatedCount()
{
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    return m_allocated.size();
}
