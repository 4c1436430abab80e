// The in-process message system: addresses, matching, subscription, delivery and queue limits.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "CMS.h"
#include "CmsPayloads.h"

namespace
{
// The buffer is filled with X first, so a missing NUL would show up as stray characters in the
// result instead of being hidden by zeros.
std::string Make(const char* d, const char* p, const char* t, const char* i)
{
    char address[CMS_ADDRESS_SIZE];
    std::memset(address, 'X', sizeof address);
    cmsMakeAddress(address, d, p, t, i);
    return address;
}

std::string Addr(const char* thread, const char* instance = "0")
{
    return Make(CMS_DOMAIN, CMS_PROGRAM, thread, instance);
}

// Allocates, addresses and sends a message; the result of the send.
bool Send(CMS& cms, const std::vector<std::string>& to, int32_t size, const char* token = "Tok",
          CmsMessage** left = nullptr)
{
    // The pointer must start out null, because cmsAllocMessage refuses one that is not empty.
    CmsMessage* m = nullptr;
    EXPECT_TRUE(cms.cmsAllocMessage(&m, size));
    // A known fill byte lets a test check that the payload reached the receiver.
    if (size > 0)
        std::memset(m->payload.get(), 0x5A, static_cast<size_t>(size));
    cms.cmsSetMessageAddress(m, CMS_DOMAIN, CMS_PROGRAM, "hbThread", "0", token);
    for (const auto& a : to)
        cms.cmsAddAddressee(m, a.c_str());
    const bool ok = cms.cmsSendMessage(&m);
    // Hands back the pointer as cmsSendMessage left it, so that a test can see whether it was
    // emptied.
    if (left)
        *left = m;
    return ok;
}
} // namespace

// Building and splitting cut at different lengths: a built address keeps 15 characters of a part,
// while splitting keeps 14. A part of 15 characters therefore does not survive a round trip.
TEST(CmsAddress, PartsAreCutAndTheFieldNeverOverflows)
{
    struct Case
    {
        const char *d, *p, *t, *i, *expected;
    } cases[] = {
        {"Kestrom", "BN", "dpThread", "12", "Kestrom:BN:dpThread:12"},
        {"", "", "", "", ":::"},
        {"DomainLongerThan15", "ProgramLongerThan15", "ThreadLongerThan15", "1234567",
         // 15 + 1 + 15 + 1 + 15 + 1 + 5 would be 53: the field keeps 49 and its NUL.
         "DomainLongerTha:ProgramLongerTh:ThreadLongerTha:1"},
    };
    for (const auto& c : cases)
    {
        const std::string a = Make(c.d, c.p, c.t, c.i);
        EXPECT_EQ(a, c.expected);
        // 49 characters and the NUL fill the address field. In the longest case three parts of 15
        // and three colons take 48, which leaves room for one digit of the instance.
        EXPECT_LE(a.size(), 49u);
    }
    char d[CMS_PART_SIZE], p[CMS_PART_SIZE], t[CMS_PART_SIZE], i[CMS_INSTANCE_SIZE];
    ASSERT_TRUE(cmsSplitAddress("Kestrom:BN:dpThread:12", d, p, t, i));
    EXPECT_STREQ(d, "Kestrom");
    EXPECT_STREQ(p, "BN");
    EXPECT_STREQ(t, "dpThread");
    EXPECT_STREQ(i, "12");
    // Split parts are cut at 14 and 4 characters to fit their buffers.
    ASSERT_TRUE(cmsSplitAddress("AAAAAAAAAAAAAAAAAAAA:B:CCCCCCCCCCCCCCCCCC:123456", d, p, t, i));
    EXPECT_STREQ(d, "AAAAAAAAAAAAAA");
    EXPECT_STREQ(t, "CCCCCCCCCCCCCC");
    EXPECT_STREQ(i, "1234");
}

// A question mark stands for one character and an asterisk for a run of them, colons included, so
// "Kestrom:*" covers all the remaining parts. The pattern must account for the whole text: a colon
// missing from the text or one too many in the pattern is a mismatch, and an empty pattern does
// not match "a".
TEST(CmsMatch, Patterns)
{
    struct Case
    {
        const char *text, *pattern;
        bool match;
    } cases[] = {
        {"", "", true},
        {"a", "", false},
        {"Kestrom:BN:hbThread:0", "Kestrom:BN:hbThread:0", true},
        {"Kestrom:BN:hbThread:0", "Kestrom:BN:hbThread:1", false},
        {"Kestrom:BN:hbThread:0", "Kestrom:BN:hbThread:?", true},
        {"Kestrom:BN:hbThread:0", "Kestrom:BN:*:0", true},
        {"Kestrom:BN:hbThread:0", "Kestrom:**:hbThread:0", true},
        {"Kestrom:BN:hbThread:0", "Kestrom:*", true},
        {"Kestrom:BN:hbThread", "Kestrom:BN:hbThread:*", false},
        {"Kestrom:BN:hbThread:0", "Kestrom:BN:hbThread:0:", false},
        {"abc", "a*c", true},
        {"abd", "a*c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmsMatchToken(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(CmsSubscribe, RefusesDuplicatesAndWildcards)
{
    CMS cms;
    CmsQueue* first = nullptr;
    CmsQueue* again = nullptr;
    ASSERT_TRUE(cms.cmsSubscribe(Addr("hbThread").c_str(), &first));
    EXPECT_FALSE(cms.cmsSubscribe(Addr("hbThread").c_str(), &again));
    // A refused subscription leaves the caller's pointer null, so there is no queue to release.
    EXPECT_EQ(again, nullptr);
    // A subscription needs one exact address; wildcards are refused even when they are only part
    // of a name, as in the next line.
    EXPECT_FALSE(cms.cmsSubscribe("Kestrom:BN:*:0", &again));
    EXPECT_FALSE(cms.cmsSubscribe("Kestrom:BN:x?:0", &again));
    EXPECT_FALSE(cms.cmsSubscribe(Addr("sigThread").c_str(), nullptr));
    // The first subscriber still receives.
    EXPECT_TRUE(Send(cms, {Addr("hbThread")}, 0));
    CmsMessage* m = nullptr;
    ASSERT_TRUE(cms.cmsQueuePop(first, &m));
    EXPECT_STREQ(m->Token(), "Tok");
    EXPECT_TRUE(cms.cmsFreeMessage(&m));
    EXPECT_TRUE(cms.cmsUnsubscribe(first));
    // Only the first call removes the subscription; repeating it with the same pointer has to
    // fail, not crash.
    EXPECT_FALSE(cms.cmsUnsubscribe(first));
    EXPECT_FALSE(cms.cmsUnsubscribe(nullptr));
}

TEST(CmsSend, DeliveryCopiesAndFailures)
{
    CMS cms;
    CmsQueue* a = nullptr;
    CmsQueue* b = nullptr;
    ASSERT_TRUE(cms.cmsSubscribe(Addr("dpThread", "12").c_str(), &a));
    ASSERT_TRUE(cms.cmsSubscribe(Addr("sigThread").c_str(), &b));

    // Nobody subscribed: the send frees the message, fails and empties the pointer.
    CmsMessage* left = reinterpret_cast<CmsMessage*>(1);
    EXPECT_FALSE(Send(cms, {Addr("camThread")}, 8, "Tok", &left));
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(cms.AllocatedCount(), 0u);

    // Two addressees: two separate messages; freeing one leaves the other intact.
    ASSERT_TRUE(Send(cms, {Addr("dpThread", "12"), Addr("sigThread")}, 16, CMS_TOKEN_CAKEYINFO));
    CmsMessage* ma = nullptr;
    CmsMessage* mb = nullptr;
    ASSERT_TRUE(cms.cmsQueuePop(a, &ma));
    ASSERT_TRUE(cms.cmsQueuePop(b, &mb));
    // Each addressee owns its own copy and frees it separately, which is why one queue can be done
    // with a message while the other still reads it.
    EXPECT_NE(ma, mb);
    EXPECT_TRUE(cms.cmsFreeMessage(&ma));
    ASSERT_EQ(mb->payloadSize, 16);
    // Index 15 is the last of the 16 bytes, read after the other copy was freed.
    EXPECT_EQ(mb->payload[15], 0x5A);
    char d[15], p[15], t[15], i[5], token[CMS_TOKEN_SIZE];
    ASSERT_TRUE(cmsGetMessageInfo(mb, d, p, t, i, token));
    // The address returned is the sender's, which Send always sets to hbThread, and not the
    // addressee's.
    EXPECT_STREQ(t, "hbThread");
    EXPECT_TRUE(CmsTokenIs(token, CMS_TOKEN_CAKEYINFO));
    // Keeps the old address, so that the second free names a message that is already gone.
    CmsMessage* copy = mb;
    EXPECT_TRUE(cms.cmsFreeMessage(&mb));
    EXPECT_FALSE(cms.cmsFreeMessage(&copy)); // a second free is refused
    EXPECT_EQ(cms.AllocatedCount(), 0u);

    // The same addressee twice in a row is delivered once.
    ASSERT_TRUE(Send(cms, {Addr("sigThread"), Addr("sigThread")}, 0));
    EXPECT_EQ(b->Elements(), 1);

    // A message CMS did not allocate is not sent and stays the caller's.
    CmsMessage foreign;
    CmsMessage* pf = &foreign;
    EXPECT_FALSE(cms.cmsSendMessage(&pf));
    EXPECT_EQ(pf, &foreign);
    EXPECT_FALSE(cms.cmsFreeMessage(&pf));

    // A message pointer that is not empty is refused by the allocation.
    CmsMessage* busy = &foreign;
    EXPECT_FALSE(cms.cmsAllocMessage(&busy, 4));
}

// The sizes fit a limit of 1,000,000 bytes with 88 charged per message besides its payload: 999912
// + 88 reaches it exactly, and so do two of 499912 + 88. A hundred empty messages stay far below
// that, so there the message count is the limit that acts.
TEST(CmsQueueLimits, ElementsAndBytes)
{
    struct Case
    {
        const char* name;
        int32_t size;
        int count;
        int delivered;
    } cases[] = {
        {"100 messages fit, the 101st is dropped", 0, 101, 100},
        {"999912 payload bytes fill the queue exactly", 999912, 1, 1},
        {"999913 payload bytes exceed it", 999913, 1, 0},
        {"two of 499912 fit, a third does not", 499912, 3, 2},
    };
    for (const auto& c : cases)
    {
        CMS cms;
        CmsQueue* q = nullptr;
        ASSERT_TRUE(cms.cmsSubscribe(Addr("hbThread").c_str(), &q));
        // The result of Send is ignored on purpose: it does not tell whether a full queue dropped
        // the message, so the counts below are checked instead.
        for (int n = 0; n < c.count; ++n)
            Send(cms, {Addr("hbThread")}, c.size); // a full queue still counts as sent
        EXPECT_EQ(q->Elements(), c.delivered) << c.name;
        // Dropped messages are freed, never leaked.
        EXPECT_EQ(cms.AllocatedCount(), static_cast<size_t>(c.delivered)) << c.name;
        int popped = 0;
        // m is set back to null before each pop, and popped counts only the messages really taken
        // out.
        for (CmsMessage* m = nullptr; cms.cmsQueuePop(q, &m); m = nullptr, ++popped)
            cms.cmsFreeMessage(&m);
        EXPECT_EQ(popped, c.delivered) << c.name;
        // Popping must give back all the bytes charged, or the queue would fill up for good over
        // time.
        EXPECT_EQ(q->BytesUsed(), 0) << c.name;
    }
}

TEST(CmsQueueEvent, StaysSetWhileMessagesRemain)
{
    CMS cms;
    CmsQueue* q = nullptr;
    ASSERT_TRUE(cms.cmsSubscribe(Addr("hbThread").c_str(), &q));
    ASSERT_TRUE(Send(cms, {Addr("hbThread")}, 0));
    ASSERT_TRUE(Send(cms, {Addr("hbThread")}, 0));
    // Wait(0) only polls. A successful wait must not clear the event while messages remain, as the
    // same check after the first pop shows.
    EXPECT_TRUE(q->GetEvent().Wait(0));
    CmsMessage* m = nullptr;
    ASSERT_TRUE(cms.cmsQueuePop(q, &m));
    cms.cmsFreeMessage(&m);
    EXPECT_TRUE(q->GetEvent().Wait(0)); // one left
    ASSERT_TRUE(cms.cmsQueuePop(q, &m));
    cms.cmsFreeMessage(&m);
    EXPECT_FALSE(q->GetEvent().Wait(0));
    EXPECT_FALSE(cms.cmsQueuePop(q, &m));
    // Unsubscribing frees what is still queued.
    ASSERT_TRUE(Send(cms, {Addr("hbThread")}, 32));
    // The 32-byte message was never popped, so only the unsubscription can bring the allocated
    // count back to zero.
    EXPECT_TRUE(cms.cmsUnsubscribe(q));
    EXPECT_EQ(cms.AllocatedCount(), 0u);
}

// Payloads are copied as raw bytes between sender and receiver, so field offsets are part of the
// message format. The record leaves 148 - 20 = 128 bytes for ecm, and the registration 60 - 52 = 8
// for serviceProviderId. Adding, resizing or reordering a field shifts those behind it and fails
// here.
TEST(CmsPayloadLayout, OffsetsOfTheRecords)
{
    EXPECT_EQ(offsetof(CaKeyRecord, ecm), 20u);
    EXPECT_EQ(offsetof(CaKeyRecord, cw), 148u);
    EXPECT_EQ(offsetof(CAKeyInfoPayload, records), 4u);
    EXPECT_EQ(offsetof(CAServRegPayload, caLevel), 44u);
    EXPECT_EQ(offsetof(CAServRegPayload, serviceId), 48u);
    EXPECT_EQ(offsetof(CAServRegPayload, serviceProviderId), 52u);
    EXPECT_EQ(offsetof(CAServRegPayload, caServiceId), 60u);
    EXPECT_EQ(offsetof(CAServRegPayload, broadcastUnitId), 64u);
}
