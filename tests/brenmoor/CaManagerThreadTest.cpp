// The conditional-access manager thread with real CMS queues, a frame-number sender on UDP and a
// generator on the other end of a socket pair: key periods, reuse after silence, re-registration,
// and the service-information thread's data pipe.
#include "CaManagerThread.h"
#include "../common/TestPorts.h"
#include "CMS.h"
#include "CaRecords.h"
#include "DataPipeCa.h"
#include "DbConnection.h"
#include "ProductDatabase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The address is built in a local buffer and returned as a string, so callers may pass c_str() of
// the temporary straight to a CMS call: it lives until that statement ends.
std::string Addr(const char* thread, const char* instance)
{
    char a[CMS_ADDRESS_SIZE] = {};
    cmsMakeAddress(a, CMS_DOMAIN, CMS_PROGRAM, thread, instance);
    return a;
}

// Plays everything around the manager: the data pipe's queue (instance 12), the
// service-information queue, the frame sender and the generator. The manager works on its own
// thread, so tests drive it with frames and messages and wait for each result with a time limit.
struct Fixture
{
    std::filesystem::path dir;
    CDbConnection connection;
    std::unique_ptr<CProductDatabase> db;
    CMS cms;
    CmsQueue* pipe = nullptr;
    CmsQueue* sig = nullptr;
    std::unique_ptr<CCaManagerThread> cam;
    int generator = -1; // the test's end of the generator connection
    int frames = -1;
    sockaddr_in frameTo{};
    // Bytes received from the manager but not yet returned by ReadRequest: part of a request, or
    // the start of the next one.
    std::string pending;

    // The order matters: the port is written to the configuration before the manager is built from
    // it, and both queues are subscribed before the manager can send to them. EXPECT is used
    // because gtest's ASSERT macros return from the function and do not compile in a constructor.
    Fixture()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kestrom-camtest-XXXXXX";
        dir = mkdtemp(tmpl);
        const uint16_t port = FreeUdpPort();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the manager reads it.
        std::ofstream(dir / "kestromCfg.xml") << "<KVB><BN port=\"1\" camPort=\"" << port << "\"/></KVB>";
        CDbOpenOptions o;
        o.initialAdminPassword = "a";
        o.initialEcmgPassword = "e";
        o.hashIterations = 1000;
        EXPECT_GE(connection.Open((dir / "kestrom.db").string(), "", o), 0);
        db = std::make_unique<CProductDatabase>(connection);
        EXPECT_TRUE(cms.cmsSubscribe(Addr(CMS_THREAD_DATAPIPE, "12").c_str(), &pipe));
        EXPECT_TRUE(cms.cmsSubscribe(Addr(CMS_THREAD_SIG, "0").c_str(), &sig));
        cam = std::make_unique<CCaManagerThread>(db.get(), "{K}", &cms, Addr(CMS_THREAD_CAM, "0"),
                                                 (dir / "kestromCfg.xml").string());
        EXPECT_EQ(cam->FramePort(), port);
        EXPECT_TRUE(cam->IsFrameSocketBound());
        EXPECT_TRUE(cam->StartSession("127.0.0.1", 0));
        frames = ::socket(AF_INET, SOCK_DGRAM, 0);
        frameTo.sin_family = AF_INET;
        frameTo.sin_port = htons(port);
        frameTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The manager's thread is stopped and waited for before the manager is destroyed. Only then do
    // the queues and the database go, since the manager was given pointers to the message system
    // and the database. The connection closes last because the database object was built on it.
    ~Fixture()
    {
        cam->StopThread();
        EXPECT_TRUE(cam->WaitForReadyEvent(5000));
        cam.reset();
        if (generator >= 0)
            ::close(generator);
        ::close(frames);
        for (CmsQueue* q : {pipe, sig})
            cms.cmsUnsubscribe(q);
        db.reset();
        connection.Close();
        std::filesystem::remove_all(dir);
    }
    // Gives the manager one end of a new socket pair and keeps the other. A failed ASSERT in here
    // leaves only this helper; the calling test runs on.
    void Attach()
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (generator >= 0)
            ::close(generator);
        generator = pair[0];
        // Bytes left over from an earlier connection would otherwise be read as the start of the
        // new one's first request.
        pending.clear();
        ASSERT_TRUE(cam->AttachEcmgSession(2, pair[1], "{G}", {}));
        // Taken between two steps of the manager: before the next frame number.
        for (int i = 0; i < 300 && cam->AttachPending(); ++i)
            ::usleep(10000);
        // The loop above waits at most 300 times 10 ms, about three seconds.
        ASSERT_FALSE(cam->AttachPending());
    }
    // The frame number travels as four bytes, lowest first: 1000 is 0x3E8 and goes out as E8 03 00
    // 00.
    void Frame(uint32_t alfn)
    {
        unsigned char b[4] = {static_cast<unsigned char>(alfn), static_cast<unsigned char>(alfn >> 8),
                              static_cast<unsigned char>(alfn >> 16), static_cast<unsigned char>(alfn >> 24)};
        ::sendto(frames, b, 4, 0, reinterpret_cast<sockaddr*>(&frameTo), sizeof frameTo);
        // One datagram at a time, so that each is a step of its own.
        ::usleep(3000);
    }
    // Registers data pipe 12 with the manager. The provider SP01 and the CA service 7 set here are
    // what the first test looks for in the generator request.
    void Register(int32_t id, int32_t level = 1)
    {
        // Zeroed first, because the whole structure is copied as raw bytes, including fields not
        // set below.
        CAServRegPayload reg{};
        reg.value = 2;
        reg.caLevel = level;
        reg.serviceId = id;
        CopyField(reg.serviceProviderId, "SP01");
        reg.caServiceId = 7;
        reg.broadcastUnitId = 3;
        Send(CMS_TOKEN_CASERVREG, &reg, sizeof reg);
    }
    void Send(const char* token, const void* payload, int32_t size)
    {
        CmsMessage* m = nullptr;
        ASSERT_TRUE(cms.cmsAllocMessage(&m, size));
        std::memcpy(m->payload.get(), payload, static_cast<size_t>(size));
        // The sender is data pipe 12, the address that the pipe queue is subscribed to, and the
        // keys for the registration are expected there.
        cms.cmsSetMessageAddress(m, CMS_DOMAIN, CMS_PROGRAM, CMS_THREAD_DATAPIPE, "12", token);
        cms.cmsAddAddressee(m, Addr(CMS_THREAD_CAM, "0").c_str());
        ASSERT_TRUE(cms.cmsSendMessage(&m));
    }
    // The next generator request, or "" after the time.
    std::string ReadRequest(int ms = 3000)
    {
        // A stream keeps no message boundaries, so a request is complete only at its NUL. What
        // follows the NUL stays in pending for the next call. The time limit applies to each poll,
        // so a request arriving in pieces can take longer in total.
        for (;;)
        {
            const size_t nul = pending.find('\0');
            if (nul != std::string::npos)
            {
                std::string text = pending.substr(0, nul);
                pending.erase(0, nul + 1);
                return text;
            }
            pollfd p{generator, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                return "";
            char b[4096];
            const ssize_t n = ::recv(generator, b, sizeof b, 0);
            // The marker lets a test tell a connection that has ended from the empty string, which
            // means no data came in time.
            if (n <= 0)
                return "<closed>";
            pending.append(b, static_cast<size_t>(n));
        }
    }
    // split: the answer goes out in two writes with a pause between them.
    void Answer(int keys, int seed, bool split = false)
    {
        // Key i carries seed + i as its ECM and 0x1000 + seed + i as its CW, so a test can tell
        // which key it received: with seed 0x100 the first CW ends in 1100.
        std::string t = "<Sonavex-Envelope><Kestrom-Message><ecmg:CommandResponse name=\"GetECM\">"
                        "<CryptoPeriodInSeconds>90</CryptoPeriodInSeconds><EntitlementControls>";
        for (int i = 0; i < keys; ++i)
        {
            char ecm[33], cw[33];
            std::snprintf(ecm, sizeof ecm, "%032X", seed + i);
            std::snprintf(cw, sizeof cw, "%032X", 0x1000 + seed + i);
            t += std::string("<EntitlementControl><ECM>0x") + ecm + "</ECM><CW>0x" + cw +
                 "</CW></EntitlementControl>";
        }
        t += "</EntitlementControls></ecmg:CommandResponse></Kestrom-Message></Sonavex-Envelope>";
        // The closing NUL is part of the message, hence size + 1. Split, a text of 601 characters
        // goes out as 300 bytes and then 302.
        const size_t first = split ? t.size() / 2 : t.size() + 1;
        // With MSG_NOSIGNAL a closed connection makes the send fail; otherwise SIGPIPE could end
        // the whole test program.
        ASSERT_EQ(::send(generator, t.c_str(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
        if (split)
        {
            ::usleep(30000);
            const size_t rest = t.size() + 1 - first;
            ASSERT_EQ(::send(generator, t.c_str() + first, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest));
        }
    }
    // The next CAKeyInfo on a queue, within the time.
    bool NextKeys(CmsQueue* q, CAKeyInfoPayload& out, int ms = 3000)
    {
        // One deadline covers the whole search, so a run of other messages cannot extend it.
        const uint64_t end = GetTickCount64() + static_cast<uint64_t>(ms);
        while (GetTickCount64() < end)
        {
            CmsMessage* m = nullptr;
            if (cms.cmsQueuePop(q, &m))
            {
                const bool keys = CmsTokenIs(m->Token(), CMS_TOKEN_CAKEYINFO);
                if (keys)
                    std::memcpy(&out, m->payload.get(), sizeof out);
                cms.cmsFreeMessage(&m);
                if (keys)
                    return true;
                // A message with another token is freed and the queue is tried again at once,
                // since the keys may be right behind it.
                continue;
            }
            q->GetEvent().Wait(50);
        }
        return false;
    }
};
} // namespace

// Each key covers 60 frames. The first answer gives 1000-1059, 1060-1119 and 1120-1179; the pipe
// gets two keys and the third is held back. At frame 1059 the held key goes out and one
// replacement is requested.
TEST(CaManagerThread, KeyPeriodsReuseAndReRegistration)
{
    Fixture f;
    f.Attach();
    f.Register(12);
    f.Frame(1000);
    std::string req = f.ReadRequest();
    ASSERT_NE(req.find("<NumberOfRequestedECMs>3</NumberOfRequestedECMs>"), std::string::npos) << req;
    ASSERT_NE(req.find("<serviceProviderID>SP01</serviceProviderID><serviceID>7</serviceID>"),
              std::string::npos);
    f.Answer(3, 0x100);
    CAKeyInfoPayload info{};
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(info.records[0].startAlfn, 1000);
    // Two keys of 60 frames from 1000 on: 1000 + 120 - 1 = 1119.
    EXPECT_EQ(info.records[1].stopAlfn, 1119);
    EXPECT_EQ(FieldText(info.records[0].cw), "00000000000000000000000000001100");
    ASSERT_TRUE(f.NextKeys(f.sig, info));
    EXPECT_EQ(info.count, 2);

    // Frames up to the oldest key's end: no request; at its end one key to the pipe, one request.
    for (uint32_t a = 1001; a < 1059; a += 4)
        f.Frame(a);
    // The frames sent were 1001, 1005 and so on up to 1057, all short of the first key's last
    // frame, 1059.
    EXPECT_EQ(f.ReadRequest(50), "");
    f.Frame(1059);
    req = f.ReadRequest();
    EXPECT_NE(req.find("<NumberOfRequestedECMs>1</NumberOfRequestedECMs>"), std::string::npos) << req;
    // This key came with the first answer, so it reaches the pipe although the new request is
    // still unanswered.
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.records[0].startAlfn, 1120);
    f.Answer(1, 0x200, true); // in two pieces: put together again
    // Seven frames later the service-information thread has it.
    f.Frame(1065);
    // Seven frames after 1059 is 1066, so nothing may arrive at 1065. The wait is short because it
    // runs to its end when the test passes.
    EXPECT_FALSE(f.NextKeys(f.sig, info, 100));
    f.Frame(1066);
    ASSERT_TRUE(f.NextKeys(f.sig, info));
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.records[0].startAlfn, 1120);

    // A silent generator is dropped after five frame numbers and the keys are reused.
    f.Frame(1119);
    // This request is left unanswered on purpose. The key sent to the pipe now comes from the
    // second answer and covers 1180-1239.
    ASSERT_NE(f.ReadRequest(), "");
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    for (uint32_t a = 1120; a < 1125; ++a)
        f.Frame(a);
    EXPECT_EQ(f.ReadRequest(), "<closed>");
    // Frame 1179 ends the window 1120-1179. With no generator left, an earlier key is given the
    // window after 1239, which is 1240-1299.
    f.Frame(1179);
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    EXPECT_EQ(info.records[0].startAlfn, 1240) << "the reused key follows the last window";
    EXPECT_EQ(info.records[0].stopAlfn, 1299);

    // The pipe registers again (reconfiguration): its two keys come at once.
    f.Register(12);
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    EXPECT_EQ(info.count, 2);
    // A count of 2 alone would not show that the second record was filled in; an empty CW text
    // would begin with NUL.
    EXPECT_NE(info.records[1].cw[0], 0);

    // A new generator takes over.
    f.Attach();
    // The end of the window 1180-1239 makes the next request due, so the new connection has to be
    // taken over before this frame is sent.
    f.Frame(1239);
    req = f.ReadRequest();
    EXPECT_NE(req.find("GetECM"), std::string::npos);
}

TEST(CaManagerThread, DataPipeSideWaitsForKeysAndAnswersCainfo)
{
    Fixture f;
    f.Attach();
    // The pipe's side: registration and wait for first keys on the pipe's own queue.
    CDataPipeCa ca(5000);
    SDataPipeCaContext c;
    c.serviceId = 12;
    c.caLevel = 1;
    c.serviceProviderId = "SP01";
    c.caServiceId = 7;
    c.broadcastUnitId = 3;
    c.cms = &f.cms;
    c.queue = f.pipe;
    c.cmsAddress = Addr(CMS_THREAD_DATAPIPE, "12");
    // Open blocks until keys arrive, so the frame and the generator's answer must come from a
    // second thread.
    std::thread generator(
        [&]
        {
            f.Frame(500);
            if (f.ReadRequest().find("GetECM") != std::string::npos)
                f.Answer(2, 0x300);
        });
    std::string fault;
    Event stop(true, false);
    const bool opened = ca.Open(c, &stop, fault);
    // Joined before the ASSERT below: returning from the test with a joinable std::thread would
    // call std::terminate.
    generator.join();
    ASSERT_TRUE(opened) << fault;
    std::string cainfo;
    ASSERT_TRUE(ca.TakeKeysDue(cainfo));
    EXPECT_FALSE(ca.TakeKeysDue(cainfo)) << "once";
    auto hex = [](int v)
    {
        char t[33];
        std::snprintf(t, sizeof t, "%032X", v);
        return std::string(t);
    };
    // Keys of 60 frames starting at 500 end at 559 and 619. Seed 0x300 pairs ECM 0x300 with CW
    // 0x1300, and 0x301 with 0x1301.
    EXPECT_NE(
        cainfo.find("<cakeys noOfKeys=\"2\" caLevel=\"1\"><key seqNum=\"0\" alfnExpiration=\"559\" ecm=\"" +
                    hex(0x300) + "\" cw=\"" + hex(0x1300) +
                    "\"/><key seqNum=\"1\" alfnExpiration=\"619\" ecm=\"" + hex(0x301) + "\" cw=\"" +
                    hex(0x1301) + "\"/></cakeys>"),
        std::string::npos)
        << cainfo;
    // Position 0 means that the reply starts with this envelope, not merely that it contains it.
    EXPECT_EQ(cainfo.find(
                  "<Sonavex-Envelope><Kestrom-Message><content:CommandResponse xmlns:content=\"urn:content\" "
                  "type=\"cainfo\">"),
              0u);
    ca.Close();
}

TEST(CaManagerThread, DataPipeSideGivesUpWithoutKeys)
{
    Fixture f; // no generator: no keys for a service without any
    CDataPipeCa ca(300);
    SDataPipeCaContext c;
    c.serviceId = 12;
    c.cms = &f.cms;
    c.queue = f.pipe;
    c.cmsAddress = Addr(CMS_THREAD_DATAPIPE, "12");
    std::string fault;
    Event stop(true, false);
    f.Frame(10);
    // Nothing in the test sets stop and no keys can come, so Open has to give up by itself; the
    // limit is 300 here, against 5000 above.
    EXPECT_FALSE(ca.Open(c, &stop, fault));
    EXPECT_EQ(fault, "open session failed: BN unable to get CA info");
    ca.Close();
}

TEST(CaManagerThread, MessagesKeepFlowingWhileAnAnswerIsAwaited)
{
    Fixture f;
    f.Attach();
    f.Register(12);
    f.Frame(300);
    ASSERT_NE(f.ReadRequest().find("GetECM"), std::string::npos);
    // The generator takes its time; meanwhile more messages arrive than the queue holds.
    for (int i = 0; i < 150; ++i)
    {
        CmsMessage* m = nullptr;
        ASSERT_TRUE(f.cms.cmsAllocMessage(&m, 0));
        f.cms.cmsSetMessageAddress(m, CMS_DOMAIN, CMS_PROGRAM, CMS_THREAD_HEARTBEAT, "0",
                                   CMS_TOKEN_HEARTBEAT);
        f.cms.cmsAddAddressee(m, Addr(CMS_THREAD_CAM, "0").c_str());
        ASSERT_TRUE(f.cms.cmsSendMessage(&m)) << "message " << i << " refused: the manager's queue is full";
        // Pausing after every 50 messages keeps each burst at half of the 100 messages a queue
        // holds and gives the manager time to empty it.
        if (i % 50 == 49)
            ::usleep(20000);
    }
    // The answer still finds its request.
    f.Answer(2, 0x500);
    CAKeyInfoPayload info{};
    ASSERT_TRUE(f.NextKeys(f.pipe, info));
    EXPECT_EQ(info.count, 2);
    // The keys start at the frame that raised the request, whatever arrived between request and
    // answer.
    EXPECT_EQ(info.records[0].startAlfn, 300);
}
