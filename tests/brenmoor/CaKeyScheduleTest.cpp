// Key periods and windows of the conditional-access manager, driven by injected frame numbers and
// scripted generator answers.
#include "CaKeySchedule.h"

#include "BrenmoorLogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// One recorded output call. The three kinds share a struct so that a single vector keeps them in
// the order in which the schedule made them; fields a kind does not use hold neutral values.
struct Sent
{
    enum Kind
    {
        KeyInfo,
        Due,
        Level
    } kind;
    int32_t serviceId;
    int count = 0;
    bool toOther = false; // toSig for KeyInfo, toPipe for Level
    std::vector<CaKeyRecord> keys;
    int32_t level = 0;
};

// Stands in for the pipe and the service-information thread: it appends each call to sent, and the
// tests compare that list with what they expect.
class Recorder : public ICaKeyOutput
{
public:
    void SendCAKeyInfo(int32_t id, const CAKeyInfoPayload& info, bool toSig) override
    {
        Sent s{Sent::KeyInfo, id, info.count, toSig, {}, 0};
        // The copy stops at CA_MAX_KEY_RECORDS, while count keeps the number exactly as the
        // schedule gave it.
        for (int i = 0; i < info.count && i < CA_MAX_KEY_RECORDS; ++i)
            s.keys.push_back(info.records[i]);
        sent.push_back(s);
    }
    void SendDueKey(const CaKeyRecord& key) override
    {
        sent.push_back({Sent::Due, key.serviceId, 1, true, {key}, 0});
    }
    void SendCaLevel(int32_t id, int32_t level, bool toPipe) override
    {
        sent.push_back({Sent::Level, id, 0, toPipe, {}, level});
    }
    std::vector<Sent> sent;
};

// Repeatable hex text: digit i is (seed * 7 + i * 3) % 16, so seed 1 begins 7AD0. Seeds less than
// 16 apart give different texts, and seeds 16 apart give the same one.
std::string Hex(int seed, size_t digits)
{
    std::string s;
    for (size_t i = 0; i < digits; ++i)
        s += "0123456789ABCDEF"[(seed * 7 + i * 3) % 16];
    return s;
}

// A generator's answer to GetECM, with the period in seconds and one EntitlementControl per pair,
// ECM first and control word second. Nothing is checked here, so tests can pass refused periods
// and malformed keys.
std::string Answer(int period, const std::vector<std::pair<std::string, std::string>>& keys)
{
    std::string t = "<Sonavex-Envelope><Kestrom-Message><ecmg:CommandResponse xmlns:ecmg=\"urn:ecmg\" "
                    "name=\"GetECM\"><CryptoPeriodInSeconds>" +
                    std::to_string(period) + "</CryptoPeriodInSeconds><EntitlementControls>";
    for (auto& [ecm, cw] : keys)
        t += "<EntitlementControl><ECM>" + ecm + "</ECM><CW>" + cw + "</CW></EntitlementControl>";
    return t + "</EntitlementControls></ecmg:CommandResponse></Kestrom-Message></Sonavex-Envelope>";
}

// Pairs of 16-byte values written as 0x and 32 digits. The control word's seed lies 100 above the
// ECM's, which keeps the two different, and the same arguments give the same keys, so a test can
// call this again to get the expected values.
std::vector<std::pair<std::string, std::string>> Keys(int n, int seed = 1)
{
    std::vector<std::pair<std::string, std::string>> k;
    for (int i = 0; i < n; ++i)
        k.push_back({"0x" + Hex(seed + i, 32), "0x" + Hex(seed + 100 + i, 32)});
    return k;
}

// The parameters are text rather than numbers so that a test can also send an empty service ID.
std::string Update(const char* sp, const char* sid, const char* bu)
{
    return std::string("<Sonavex-Envelope><Kestrom-Message><ecmg:Command xmlns:ecmg=\"urn:ecmg\"><updateECM>"
                       "<serviceProviderID>") +
           sp + "</serviceProviderID><serviceID>" + sid + "</serviceID><broadcastUnitID>" + bu +
           "</broadcastUnitID></updateECM></ecmg:Command></Kestrom-Message></Sonavex-Envelope>";
}

// The defaults SP01, 7 and 3 are what an update must name to reach a service registered with them;
// id is the separate number by which the schedule finds its record.
CAServRegPayload Reg(int32_t id, int32_t level = 1, const char* sp = "SP01", int32_t sid = 7, int32_t bu = 3)
{
    CAServRegPayload r;
    std::memset(&r, 0, sizeof r);
    r.value = 2;
    r.caLevel = level;
    r.serviceId = id;
    CopyField(r.serviceProviderId, sp);
    r.caServiceId = sid;
    r.broadcastUnitId = bu;
    return r;
}

// A schedule with one registered service whose generator answers every request with `perAnswer`
// keys of `period` seconds (0 keys: silent, and the request ends as an unanswered one does).
struct Fixture
{
    Recorder out;
    uint64_t nowMs = 5000; // the schedule's clock
    // The clock reads nowMs through this, so a Fixture must stay where it was built. The recorder
    // is declared above because the schedule is constructed with it.
    CCaKeySchedule cam{out, [this] { return nowMs; }};
    int period = 90;
    int perAnswer = 1;
    // Cleared when a request goes unanswered. While it is false, requests reuse a stored key at
    // once and are not added to requests.
    bool connected = true;
    // Raised by 10 before each answer, so successive answers carry different keys; the first
    // answer of a Fixture uses seed 20.
    int seed = 10;
    std::vector<std::string> requests;
    bool exitFlag = false;

    // Plays the whole exchange inside the call: the request is built, the answer is processed
    // against the same record, and control returns to the schedule with the keys already stored.
    CCaKeySchedule::SendGetEcmFn Generator()
    {
        return [this](CaServiceRecord& s)
        {
            if (!connected)
            {
                cam.ReuseLocalKey(s);
                return 1;
            }
            // Built before the answer is processed, because a processed answer changes the request
            // number and the requested count that go into the text.
            requests.push_back(cam.BuildGetEcm(s));
            if (perAnswer > 0)
                cam.ProcessEcmgResponse(Answer(period, Keys(perAnswer, seed += 10)), &s);
            else if (!s.keys.empty())
            {
                connected = false; // no answer within the wait: dropped, keys reused
                cam.ReuseLocalKey(s);
            }
            return 1;
        };
    }
    // One frame of the schedule's work. The frame number comes first since windows and expiry are
    // measured from it, then queued updates, then the regular pass over the services.
    void Tick(int32_t alfn)
    {
        cam.OnAlfn(alfn);
        cam.ProcessUpdates(Generator());
        cam.ServicePass(Generator(), exitFlag);
    }
    // Hands over the recorded calls and leaves the recorder empty, so the next check sees just
    // what happened since.
    std::vector<Sent> Take()
    {
        std::vector<Sent> s;
        s.swap(out.sent);
        return s;
    }
};
} // namespace

TEST(CaKeySchedule, WindowOfPeriod)
{
    const struct
    {
        // Windows are whole frames, rounded down. With 60 frames lasting about 89 s, a 90 s period
        // holds 60 of them and a little more, and 91 s is enough for 61.
        int period;
        int window;
    } cases[] = {{90, 60}, {120, 80}, {91, 61}, {1000, 672}, {3600, 2422}};
    for (auto c : cases)
        EXPECT_EQ(CaWindowOfPeriod(c.period), c.window) << c.period;
}

// The first window starts at the current frame and the others follow without a gap: a 120 s period
// at frame 1000 gives [1000,1079] and [1080,1159]. A period of 90 s is accepted and 89 s is
// refused.
TEST(CaKeySchedule, FirstAnswerWindowsAndPeriods)
{
    const struct
    {
        int period;
        int keys;
        int result;
        int window; // 0: refused
    } cases[] = {
        {90, 3, ECMG_KEYS, 60}, {120, 2, ECMG_KEYS, 80}, {89, 3, ECMG_UNPARSED, 0}, {0, 2, ECMG_UNPARSED, 0}};
    for (auto c : cases)
    {
        Recorder out;
        CCaKeySchedule cam(out);
        cam.Register(Reg(12));
        cam.OnAlfn(1000);
        CaServiceRecord* s = cam.Find(12);
        EXPECT_EQ(cam.ProcessEcmgResponse(Answer(c.period, Keys(c.keys)), s), c.result) << c.period;
        if (!c.window)
        {
            // A refused answer must leave no trace: nothing sent, no key stored, and the request
            // number not advanced.
            EXPECT_TRUE(out.sent.empty());
            EXPECT_TRUE(s->keys.empty());
            EXPECT_EQ(cam.RequestNumber(), 0);
            continue;
        }
        ASSERT_EQ(s->keys.size(), static_cast<size_t>(c.keys));
        for (int i = 0; i < c.keys; ++i)
        {
            EXPECT_EQ(s->keys[i].startAlfn, 1000 + i * c.window);
            EXPECT_EQ(s->keys[i].stopAlfn, 1000 + (i + 1) * c.window - 1);
            EXPECT_EQ(s->keys[i].seqNum, i);
            EXPECT_EQ(s->keys[i].caLevel, 1);
        }
        // The pipe and the service-information thread get the first two at once.
        ASSERT_EQ(out.sent.size(), 1u);
        EXPECT_EQ(out.sent[0].kind, Sent::KeyInfo);
        // Two keys go out even when the answer held three; the third stays in the record for the
        // next hand-out. Control words are stored without their 0x, hence the substr(2) below.
        EXPECT_EQ(out.sent[0].count, 2);
        EXPECT_TRUE(out.sent[0].toOther);
        EXPECT_EQ(std::string(out.sent[0].keys[1].cw), Keys(c.keys)[1].second.substr(2));
        // Once the first keys are out, later requests ask for one key instead of the initial
        // three.
        EXPECT_EQ(s->requestedCount, 1);
        EXPECT_FALSE(s->firstKeys);
        EXPECT_EQ(cam.RequestNumber(), 1);
    }
}

TEST(CaKeySchedule, FirstAnswerWithOneKeyIsNotPadded)
{
    Fixture f;
    f.cam.Register(Reg(12));
    f.cam.OnAlfn(500);
    CaServiceRecord* s = f.cam.Find(12);
    EXPECT_EQ(f.cam.ProcessEcmgResponse(Answer(90, Keys(1)), s), ECMG_KEYS);
    EXPECT_TRUE(f.Take().empty()) << "no zero-filled second key";
    // The first hand-out needs two keys, so a lone key is stored but the service still counts as
    // waiting for its first keys and goes on asking for three.
    EXPECT_TRUE(s->firstKeys);
    EXPECT_EQ(s->requestedCount, 3);
    // The next pass asks again although the single key is still valid.
    f.perAnswer = 1;
    f.Tick(501);
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_NE(f.requests[0].find("<NumberOfRequestedECMs>3</NumberOfRequestedECMs>"), std::string::npos);
    auto sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].count, 2);
    EXPECT_EQ(sent[0].keys[0].startAlfn, 500);
    // The second key follows the first one's stop at 559; it does not start at frame 501, when its
    // answer came.
    EXPECT_EQ(sent[0].keys[1].startAlfn, 560);
    EXPECT_NE(sent[0].keys[1].cw[0], 0);
}

TEST(CaKeySchedule, EcmAndControlWordLengths)
{
    const struct
    {
        size_t ecmDigits;
        size_t cwDigits;
        bool hexOk;
        size_t keys; // keys taken from an answer whose second entry has these lengths
    } cases[] = {
        {32, 32, true, 3},  {40, 32, true, 3}, {64, 32, true, 3}, // 34, 42, 66 characters
        {38, 32, true, 1},  {66, 32, true, 1}, {30, 32, true, 1}, // 40, 68, 32: walk ends
        {32, 40, true, 1},  {32, 64, true, 1}, {32, 30, true, 1}, // control words other than 16 bytes
        {32, 32, false, 1},                                       // not hex
    };
    for (auto c : cases)
    {
        Recorder out;
        CCaKeySchedule cam(out);
        cam.Register(Reg(3));
        cam.OnAlfn(10);
        auto keys = Keys(3);
        // The odd entry sits between two good ones, so the number of stored keys tells what became
        // of it: 3 means it was taken, 1 means the walk ended there. Skipping it would give 2.
        keys[1] = {"0x" + Hex(5, c.ecmDigits), "0x" + Hex(6, c.cwDigits)};
        if (!c.hexOk)
            keys[1].second[5] = 'G';
        CaServiceRecord* s = cam.Find(3);
        cam.ProcessEcmgResponse(Answer(90, keys), s);
        EXPECT_EQ(s->keys.size(), c.keys) << c.ecmDigits << "/" << c.cwDigits << "/" << c.hexOk;
        if (c.keys == 3)
        {
            // The longer ECMs must be stored whole, not cut to 32 digits.
            EXPECT_EQ(std::string(s->keys[1].ecm), keys[1].first.substr(2));
        }
    }
}

TEST(CaKeySchedule, PeriodsRollOverWithInjectedFrameNumbers)
{
    Fixture f;
    f.cam.Register(Reg(12));
    f.perAnswer = 3;
    f.Tick(1000); // first request: three keys [1000,1059] [1060,1119] [1120,1179]
    ASSERT_EQ(f.requests.size(), 1u);
    f.Take();
    // From here on the generator gives one key per request, enough to replace the one that each
    // window uses up.
    f.perAnswer = 1;
    for (int32_t a = 1001; a < 1059; ++a)
        f.Tick(a);
    EXPECT_EQ(f.requests.size(), 1u) << "no request while the oldest key is valid";
    EXPECT_TRUE(f.Take().empty());

    f.Tick(1059); // oldest key at its stop: the newest goes to the pipe, one more is asked for
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_NE(f.requests[1].find("<NumberOfRequestedECMs>1</NumberOfRequestedECMs>"), std::string::npos);
    EXPECT_NE(f.requests[1].find("number=\"1\""), std::string::npos);
    auto sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, Sent::KeyInfo);
    EXPECT_EQ(sent[0].count, 1);
    EXPECT_FALSE(sent[0].toOther) << "the pipe only";
    // The key handed out is the newest one held before the new answer came, [1120,1179], not the
    // key from 1180 that this answer brings.
    EXPECT_EQ(sent[0].keys[0].startAlfn, 1120);
    EXPECT_EQ(sent[0].keys[0].seqNum, 2);
    const CaServiceRecord* s = f.cam.Find(12);
    ASSERT_EQ(s->keys.size(), 3u);
    EXPECT_EQ(s->keys.front().startAlfn, 1060) << "the answer removed the oldest key";
    EXPECT_EQ(s->keys.back().startAlfn, 1180);
    EXPECT_EQ(s->keys.back().stopAlfn, 1239);

    // Seven frames later the service-information thread gets the same key.
    for (int32_t a = 1060; a < 1066; ++a)
        f.Tick(a);
    EXPECT_TRUE(f.Take().empty());
    f.Tick(1066);
    sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, Sent::Due);
    EXPECT_EQ(sent[0].keys[0].startAlfn, 1120);

    // Several periods: every 60 frames one key to the pipe, one request, one due key.
    int handed = 0, due = 0;
    // Hand-outs fall at 1119, 1179, 1239 and 1299, and their due keys at 1126, 1186, 1246 and
    // 1306. The final + 7 lets the loop reach the fourth due key; four more requests on top of two
    // make six.
    for (int32_t a = 1067; a <= 1059 + 60 * 4 + 7; ++a)
    {
        f.Tick(a);
        for (auto& x : f.Take())
            (x.kind == Sent::Due ? due : handed)++;
    }
    EXPECT_EQ(handed, 4);
    EXPECT_EQ(due, 4);
    EXPECT_EQ(f.requests.size(), 6u);
}

TEST(CaKeySchedule, FrameNumberWrap)
{
    // Starting at -100 or -1, a key's window runs across zero; starting 70 frames below INT32_MAX,
    // the second key's window runs over the top of the range.
    const int32_t starts[] = {-100, INT32_MAX - 70, -1};
    for (int32_t start : starts)
    {
        Fixture f;
        f.cam.Register(Reg(5));
        f.perAnswer = 3;
        f.Tick(start);
        f.perAnswer = 1;
        f.Take();
        int handed = 0, due = 0;
        int32_t a = start;
        for (int i = 0; i < 200; ++i)
        {
            // Stepped with AlfnAdd because a plain increment past INT32_MAX is undefined for a
            // signed integer.
            a = AlfnAdd(a, 1);
            f.Tick(a);
            for (auto& x : f.Take())
                (x.kind == Sent::Due ? due : handed)++;
        }
        // Keys expire at start+59, +119, +179: three hand-outs, each due 7 frames later.
        EXPECT_EQ(handed, 3) << start;
        EXPECT_EQ(due, 3) << start;
        const CaServiceRecord* s = f.cam.Find(5);
        // Three answers have moved the keys on to start+180 through start+359, a span of 179
        // frames. AlfnDiff measures it, since a plain subtraction could overflow at the wrap.
        EXPECT_EQ(AlfnDiff(s->keys.back().stopAlfn, s->keys.front().startAlfn), 3 * 60 - 1) << start;
    }
}

TEST(CaKeySchedule, SilentGeneratorReusesKeys)
{
    Fixture f;
    f.cam.Register(Reg(12));
    f.perAnswer = 3;
    f.Tick(2000);
    f.perAnswer = 0; // silent from now on
    for (int32_t a = 2001; a <= 2059; ++a)
        f.Tick(a);
    const CaServiceRecord* s = f.cam.Find(12);
    ASSERT_EQ(s->keys.size(), 3u);
    // The oldest key [2000,2059] came back after the newest [2120,2179] with a 60-frame window.
    EXPECT_EQ(s->keys.back().startAlfn, 2180);
    EXPECT_EQ(s->keys.back().stopAlfn, 2239);
    // A reused key keeps its content but takes the next sequence number, so 3 follows the 0, 1 and
    // 2 of the first answer.
    EXPECT_EQ(s->keys.back().seqNum, 3);
    EXPECT_EQ(s->keys.front().startAlfn, 2060);
    EXPECT_FALSE(f.connected);
    f.Take();
    // The pipe keeps getting a key per window without any generator.
    int handed = 0;
    // The reused windows end at 2119, 2179 and 2239, which gives three hand-outs by frame 2240.
    for (int32_t a = 2060; a <= 2060 + 180; ++a)
    {
        f.Tick(a);
        for (auto& x : f.Take())
            handed += x.kind == Sent::KeyInfo;
    }
    EXPECT_EQ(handed, 3);
}

TEST(CaKeySchedule, RecycledKeysAreWarnedOfOnceAMinuteUntilFreshKeysCome)
{
    // Declared before the fixture so that the logger's configuration is in place before the
    // schedule writes its first line, and so that the capture outlives the schedule.
    CBrenmoorLogCapture log;
    const std::string warning = "service 12: generator unavailable, key ";
    Fixture f;
    f.cam.Register(Reg(12));
    f.perAnswer = 3;
    f.Tick(2000);
    f.perAnswer = 0;
    // The first key expires at 2059: the generator stays silent and the oldest key (sequence 0)
    // goes on air again. That is said at once.
    for (int32_t a = 2001; a <= 2059; ++a)
        f.Tick(a);
    // Records arrive over a UDP port, so the capture is settled before its lines are read.
    ASSERT_TRUE(log.Settle());
    auto lines = log.Lines(warning);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("service 12: generator unavailable, key 0 reused for the 1st time"),
              std::string::npos)
        << lines[0];

    // Keys 1 and 2 and then 0 again come back, one window (89 s) after the other; the clock
    // stands still meanwhile, so nothing more is said.
    int32_t alfn = 2059;
    // Runs n windows of 60 frames. Each stretch of 60 crosses one expiry wherever it begins, so
    // every window reuses one key while the generator is away.
    auto windows = [&](int n)
    {
        for (int i = 0; i < n * 60; ++i)
            f.Tick(++alfn);
    };
    windows(3);
    ASSERT_TRUE(log.Settle());
    EXPECT_EQ(log.Lines(warning).size(), 1u);

    // A minute later the next frame number brings the reminder: the last key reused, counted.
    struct
    {
        uint64_t advanceMs;
        // One millisecond short of the interval stays silent and the next one brings the reminder.
        // The two steps of 30 s then show that the interval is counted anew from the last
        // reminder.
        size_t lines;
    } const steps[] = {{CA_RECYCLE_NOTE_MS - 1, 1}, {1, 2}, {30000, 2}, {30000, 3}};
    for (const auto& step : steps)
    {
        f.nowMs += step.advanceMs;
        f.Tick(++alfn);
        ASSERT_TRUE(log.Settle());
        EXPECT_EQ(log.Lines(warning).size(), step.lines) << f.nowMs;
    }
    lines = log.Lines(warning);
    // The log goes on naming a key by its first number: key 0 was stored again as 3, yet its
    // second reuse is still reported as key 0.
    EXPECT_NE(lines[1].find("key 0 reused for the 2nd time"), std::string::npos) << lines[1];
    windows(1);
    f.nowMs += CA_RECYCLE_NOTE_MS;
    f.Tick(++alfn);
    ASSERT_TRUE(log.Settle());
    lines = log.Lines(warning);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("key 1 reused for the 2nd time"), std::string::npos) << lines[3];

    // The generator is back: its answer is said at information level, and the reminders stop.
    f.connected = true;
    // Both settings are needed, since perAnswer is still 0 and a connected but silent generator
    // would lead to another reuse. By now keys 0, 1, 2, 0 and 1 have come back, the five that the
    // next message counts.
    f.perAnswer = 1;
    windows(1);
    ASSERT_TRUE(log.Settle());
    auto back = log.Lines("service 12: generator available again, fresh keys after 5 reused");
    EXPECT_EQ(back.size(), 1u);
    f.nowMs += 3 * CA_RECYCLE_NOTE_MS;
    windows(1);
    ASSERT_TRUE(log.Settle());
    EXPECT_EQ(log.Lines(warning).size(), 4u);
    // Keys handed out on recycling are never named by their secrets.
    for (const auto& line : log.Lines("service 12"))
        for (const auto& [ecm, cw] : Keys(3, 20))
            EXPECT_EQ(line.find(cw.substr(2)), std::string::npos);
}

TEST(CaKeySchedule, RepeatedRegistrationGetsKeysAgain)
{
    Fixture f;
    f.cam.Register(Reg(12));
    f.perAnswer = 3;
    f.Tick(100);
    f.Take();
    // The pipe reconnects after a reconfiguration and registers again: it gets its two keys at
    // once, and a changed CA level comes with them.
    f.cam.Register(Reg(12, 0));
    auto sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].count, 2);
    EXPECT_EQ(sent[0].keys[0].startAlfn, 100);
    EXPECT_EQ(sent[0].keys[1].startAlfn, 160);
    // The stored keys came with level 1, so the new registration has to change the level in them
    // as well as in the service.
    EXPECT_EQ(sent[0].keys[0].caLevel, 0);

    // Registered again before any key: the next answer is the first one.
    Fixture g;
    g.cam.Register(Reg(4));
    // With no keys stored there is nothing to repeat, and the double registration must not double
    // the first hand-out later.
    g.cam.Register(Reg(4));
    EXPECT_TRUE(g.Take().empty());
    g.perAnswer = 2;
    g.Tick(1);
    sent = g.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].count, 2);
}

TEST(CaKeySchedule, UpdateRetimesAndAsksAgain)
{
    Fixture f;
    // Updates below name the provider as SPXY and still reach this service, so the names need not
    // agree over their whole length; SPXZ does not match.
    f.cam.Register(Reg(12, 1, "SPXY-long", 7, 3));
    f.cam.Register(Reg(13, 1, "SPXY", 8, 3));
    f.perAnswer = 3;
    f.Tick(1000);
    f.Take();
    f.perAnswer = 1;
    f.requests.clear();

    const struct
    {
        const char* sp;
        const char* sid;
        const char* bu;
        int result;
        // A well-formed update is reported as ECMG_UPDATE even if no service matches it, and an
        // empty service ID makes it unparsed. The first two rows are the same update, which must
        // lead to one hand-out and one request.
        bool queued;
    } cases[] = {{"SPXY", "7", "3", ECMG_UPDATE, true},
                 {"SPXY", "7", "3", ECMG_UPDATE, true},
                 {"SPXZ", "7", "3", ECMG_UPDATE, false},
                 {"SPXY", "9", "3", ECMG_UPDATE, false},
                 {"SPXY", "", "3", ECMG_UNPARSED, false}};
    for (auto c : cases)
        EXPECT_EQ(f.cam.ProcessEcmgResponse(Update(c.sp, c.sid, c.bu), nullptr), c.result) << c.sp << c.sid;
    EXPECT_TRUE(f.cam.HasUpdates());

    f.Tick(1010); // oldest key [1000,1059] ends within 60 frames: handed out unchanged
    EXPECT_FALSE(f.cam.HasUpdates());
    auto sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].serviceId, 12);
    EXPECT_EQ(sent[0].count, 2);
    EXPECT_TRUE(sent[0].toOther);
    EXPECT_EQ(sent[0].keys[0].startAlfn, 1000);
    EXPECT_EQ(sent[0].keys[0].stopAlfn, 1059);
    EXPECT_EQ(sent[0].keys[1].startAlfn, 1060);
    EXPECT_EQ(sent[0].keys[1].stopAlfn, 1119);
    ASSERT_EQ(f.requests.size(), 1u) << "one request, for the updated service only";
    const CaServiceRecord* s = f.cam.Find(12);
    // The update keeps the first two keys and drops the old third; the answer fills its place from
    // 1120 with sequence number 2. An ordinary answer would have removed the oldest key instead.
    ASSERT_EQ(s->keys.size(), 3u) << "the update's answer keeps both retimed keys";
    EXPECT_EQ(s->keys[2].startAlfn, 1120);
    EXPECT_EQ(s->keys[2].seqNum, 2);

    // Far from expiry: the window restarts at the current frame.
    f.Take();
    f.cam.ProcessEcmgResponse(Update("SPXY", "8", "3"), nullptr);
    f.cam.OnAlfn(900); // frame numbers went back (unit restarted)
    // Called without the regular pass, so that the calls recorded come from the update alone.
    f.cam.ProcessUpdates(f.Generator());
    sent = f.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].serviceId, 13);
    EXPECT_EQ(sent[0].keys[0].startAlfn, 1000);
    // The new stop is 900 + 60 - 1 = 959, and the second key follows it from 960 to 1019.
    EXPECT_EQ(sent[0].keys[0].stopAlfn, 959);
    EXPECT_EQ(sent[0].keys[1].startAlfn, 960);
    EXPECT_EQ(sent[0].keys[1].stopAlfn, 1019);
}

TEST(CaKeySchedule, UnregisterDropsDueKeysAndUpdates)
{
    Fixture f;
    f.cam.Register(Reg(12));
    f.perAnswer = 3;
    f.Tick(0);
    f.perAnswer = 1;
    for (int32_t a = 1; a <= 59; ++a)
        f.Tick(a);
    // The key handed to the pipe at frame 59 waits for the service-information thread until frame
    // 66.
    EXPECT_EQ(f.cam.DueCount(), 1u);
    f.cam.ProcessEcmgResponse(Update("SP01", "7", "3"), nullptr);
    f.cam.Unregister(12);
    EXPECT_EQ(f.cam.DueCount(), 0u);
    EXPECT_FALSE(f.cam.HasUpdates());
    EXPECT_FALSE(f.cam.HasServices());
    f.Take();
    // Frame 70 lies past 66, when the waiting key would have gone out, so silence here shows that
    // it was really dropped.
    f.Tick(70);
    EXPECT_TRUE(f.Take().empty());
}

TEST(CaKeySchedule, GeneratorMessages)
{
    Recorder out;
    CCaKeySchedule cam(out);
    cam.Register(Reg(1));
    CaServiceRecord* s = cam.Find(1);
    // This text declares no namespace for the ecmg prefix and must still be recognised as a fault.
    const std::string fault =
        "<Sonavex-Envelope><Kestrom-Message><ecmg:CommandResponse name=\"GetECM\"><Fault>"
        "<faultcode>7</faultcode><faultstring>busy</faultstring></Fault>"
        "</ecmg:CommandResponse></Kestrom-Message></Sonavex-Envelope>";
    const struct
    {
        std::string text;
        bool withService;
        int result;
    } cases[] = {
        {fault, true, ECMG_ERROR},
        {Answer(90, Keys(2)), false, ECMG_UNPARSED}, // an answer outside a request
        {"<Sonavex-Envelope><Kestrom-Message><CloseSession/></Kestrom-Message></Sonavex-Envelope>", true,
         ECMG_CLOSED},
        {"<Other/>", true, ECMG_UNPARSED},
        {"<Sonavex-Envelope><Nope/></Sonavex-Envelope>", true, ECMG_UNPARSED},
        {"<Sonavex-Envelope><Kestrom-Message><ecmg:CommandResponse name=\"Other\"/></Kestrom-Message>"
         "</Sonavex-Envelope>",
         true, ECMG_UNPARSED},
        {"<Sonavex-Envelope><Kestrom-Message><ecmg:Command/></Kestrom-Message></Sonavex-Envelope>", true,
         ECMG_UNPARSED},
        {"not xml <<", true, ECMG_UNPARSED},
    };
    for (auto& c : cases)
        EXPECT_EQ(cam.ProcessEcmgResponse(c.text, c.withService ? s : nullptr), c.result) << c.text;
    // None of these messages may store a key, whatever result it returns.
    EXPECT_TRUE(s->keys.empty());
}

TEST(CaKeySchedule, GetEcmDocument)
{
    Recorder out;
    CCaKeySchedule cam(out);
    cam.Register(Reg(1, 1, "ABCDEFGHIJ", 513, 65535));
    // The whole text is compared, so element order and the absence of blanks count. A first
    // request has number 0 and asks for three keys, and the ten-letter provider is cut to its
    // first seven letters.
    EXPECT_EQ(cam.BuildGetEcm(*cam.Find(1)),
              "<Sonavex-Envelope><Kestrom-Message response=\"yes\"><ecmg:Command xmlns:ecmg=\"urn:ecmg\">"
              "<GetECM number=\"0\"><serviceProviderID>ABCDEFG</serviceProviderID><serviceID>513</serviceID>"
              "<broadcastUnitID>65535</broadcastUnitID><NumberOfRequestedECMs>3</NumberOfRequestedECMs>"
              "</GetECM></ecmg:Command></Kestrom-Message></Sonavex-Envelope>");
}

TEST(CaKeySchedule, CaLevelChange)
{
    Recorder out;
    CCaKeySchedule cam(out);
    cam.Register(Reg(9, 1));
    // Repeating the current level still informs the service-information thread, while a real
    // change goes to the pipe too and is kept in the record.
    cam.ApplyCaLevel(9, 1);
    cam.ApplyCaLevel(9, 0);
    cam.ApplyCaLevel(77, 0); // not registered: nothing
    ASSERT_EQ(out.sent.size(), 2u);
    EXPECT_FALSE(out.sent[0].toOther) << "same level: service-information thread only";
    EXPECT_TRUE(out.sent[1].toOther);
    EXPECT_EQ(out.sent[1].level, 0);
    EXPECT_EQ(cam.Find(9)->caLevel, 0);
}
