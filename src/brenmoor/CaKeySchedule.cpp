/*
 * Keeps the keys of the services under conditional access and decides when they go out, with time
 * counted in frame numbers. OnAlfn moves that time on and sends the keys that fell due;
 * ServicePass and ProcessUpdates hand out or retime keys and ask the generator for more through a
 * callback. The answer comes back through ProcessEcmgResponse, which adds keys to the service's
 * queue; when none comes, the caller uses ReuseLocalKey to give the oldest key a new window.
 * Results leave through m_output. Nothing here takes a lock, so one thread has to make the calls.
 */
#include "CaKeySchedule.h"

#include "LogRedact.h"
#include "Logger.h"
#include "MarkupSTL.h"
#include "Tick.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t kWarning = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;

// The lengths include the two characters ahead of the digits: 34 is 2 + 32 digits for 16 bytes,
// and every further 8 digits add 4 bytes, up to 32 bytes at 66.
bool IsAcceptedEcmLength(size_t n)
{
    return n == 34 || n == 42 || n == 50 || n == 58 || n == 66;
}

// Text that ends before index from passes, so callers test the length first. The cast matters
// because isxdigit is undefined for negative char values.
bool IsHex(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", "21st".
std::string Ordinal(int n)
{
    const char* suffix = "th";
    // The teens are told by the last two digits: 111 % 100 is 11, so 111 keeps "th", while 21 goes
    // on to its last digit and gets "st".
    if (n % 100 < 11 || n % 100 > 13)
    {
        if (n % 10 == 1)
            suffix = "st";
        else if (n % 10 == 2)
            suffix = "nd";
        else if (n % 10 == 3)
            suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

// Text without a leading number gives 0 and trailing characters are ignored, so "90s" reads as 90.
int32_t ToInt(const std::string& text)
{
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Leaves the markup inside Sonavex-Envelope/Kestrom-Message; false (logged) when not there.
bool EnterEnvelope(CMarkupSTL& xml)
{
    if (!xml.FindElem("Sonavex-Envelope"))
    {
        KLOG(kError, "Error, no Sonavex-Envelope Root Element");
        return false;
    }
    xml.IntoElem();
    if (!xml.FindElem("Kestrom-Message"))
    {
        KLOG(kError, "Error, no Kestrom-Message Element");
        return false;
    }
    xml.IntoElem();
    return true;
}
} // namespace

int32_t CaWindowOfPeriod(int32_t periodSeconds)
{
    // 90 s gives 60.565 and is cut to 60, the same as CA_REUSE_WINDOW; 120 s gives 80.75 and is
    // cut to 80. Rounding down keeps a window from outlasting its crypto period.
    const float product = static_cast<float>(periodSeconds) * CA_ALFN_PER_SECOND;
    return static_cast<int32_t>(std::floor(product));
}

CaKeyRecord MakeCaKey(int32_t serviceId, int32_t start, int32_t stop, int32_t seq, int32_t level,
                      const std::string& ecm, const std::string& cw)
{
    CaKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.serviceId = serviceId;
    k.startAlfn = start;
    k.stopAlfn = stop;
    k.seqNum = seq;
    k.caLevel = level;
    CopyField(k.ecm, ecm);
    CopyField(k.cw, cw);
    return k;
}

bool ParseFrameNumberDatagram(const unsigned char* data, long length, int32_t& alfn)
{
    // A failed read arrives here as a negative length and is refused as well; alfn then keeps its
    // old value.
    if (length != 4)
        return false;
    // The bytes 01 02 00 00 give 0x0201, which is 513. They are widened to unsigned first, since
    // shifting a set top bit into a signed int is not portable.
    alfn = static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    return true;
}

CCaKeySchedule::CCaKeySchedule(ICaKeyOutput& output, std::function<uint64_t()> clock)
    : m_output(output), m_clock(clock ? std::move(clock) : std::function<uint64_t()>(GetTickCount64))
{
}

void CCaKeySchedule::OnAlfn(int32_t alfn)
{
    // Has to be stored before PushDueKeys, which compares the due numbers with it.
    m_currentAlfn = alfn;
    PushDueKeys();
    // The frame numbers come while the station is on air, and only then do recycled keys matter.
    NoteRecycling();
}

void CCaKeySchedule::LogRecycling(const CaServiceRecord& s) const
{
    KLOG(kWarning, "service %d: generator unavailable, key %d reused for the %s time", s.serviceId,
         s.lastReusedSeq, Ordinal(s.lastReuseCount).c_str());
}

void CCaKeySchedule::NoteRecycling()
{
    const uint64_t now = m_clock();
    for (auto& [id, s] : m_services)
    {
        // ReuseLocalKey stamps recycleNotedMs with its own first report, so the next one comes a
        // full interval later: stamped at 100000, a service is passed over at 159999 and reported
        // at 160000.
        if (!s.recycling || now - s.recycleNotedMs < CA_RECYCLE_NOTE_MS)
            continue;
        s.recycleNotedMs = now;
        LogRecycling(s);
    }
}

void CCaKeySchedule::PushDueKeys()
{
    // Insertion order is due order; entries not yet due stay in place.
    auto it = m_due.begin();
    while (it != m_due.end())
    {
        // The signed distance keeps this right across the wrap. A key queued at 2147483647 for 7
        // frames later is due at -2147483642; a plain comparison would send it at once, while the
        // distance is 7 and it waits.
        if (AlfnDiff(it->dueAlfn, m_currentAlfn) <= 0)
        {
            // Sent before the erase, because the key is passed by reference out of m_due and
            // erasing overwrites that place.
            m_output.SendDueKey(it->key);
            it = m_due.erase(it);
        }
        else
            ++it;
    }
}

void CCaKeySchedule::RemoveDue(int32_t serviceId)
{
    // remove_if closes the gaps and keeps the order of the other entries, which PushDueKeys relies
    // on; erase then cuts off the tail.
    m_due.erase(std::remove_if(m_due.begin(), m_due.end(),
                               [serviceId](const DueEntry& e) { return e.key.serviceId == serviceId; }),
                m_due.end());
}

// Needs at least two keys in the queue, as it indexes them without a test; both callers check the
// size first.
void CCaKeySchedule::SendCurrentPair(CaServiceRecord& s)
{
    CAKeyInfoPayload info;
    std::memset(&info, 0, sizeof info);
    info.count = 2;
    for (int i = 0; i < 2; ++i)
    {
        // The level is set again on the copy because the stored key still has the level in force
        // when it was made, and ApplyCaLevel does not touch the queue.
        info.records[i] = s.keys[i];
        info.records[i].serviceId = s.serviceId;
        info.records[i].caLevel = s.caLevel;
    }
    m_output.SendCAKeyInfo(s.serviceId, info, true);
}

void CCaKeySchedule::Register(const CAServRegPayload& reg)
{
    auto found = m_services.find(reg.serviceId);
    if (found == m_services.end())
    {
        // Nothing is sent for a new service. It starts with firstKeys set and an empty queue, so
        // the next ServicePass asks the generator for its keys.
        CaServiceRecord s;
        s.serviceId = reg.serviceId;
        s.caLevel = reg.caLevel;
        s.serviceProviderID = FieldText(reg.serviceProviderId);
        s.serviceID = reg.caServiceId;
        s.broadcastUnitID = reg.broadcastUnitId;
        m_services.emplace(reg.serviceId, std::move(s));
        KLOG(LOGX_LEVEL_DEBUG1, "CA service %d registered", reg.serviceId);
        return;
    }
    // The pipe registers again after every reconfiguration and waits for its first keys: it gets
    // the two keys in force now, or the next answer's when there are none yet.
    CaServiceRecord& s = found->second;
    s.caLevel = reg.caLevel;
    s.serviceProviderID = FieldText(reg.serviceProviderId);
    s.serviceID = reg.caServiceId;
    s.broadcastUnitID = reg.broadcastUnitId;
    if (!s.firstKeys && s.keys.size() >= 2)
    {
        KLOG(LOGX_LEVEL_DEBUG1, "CA service %d registered again, current keys sent", reg.serviceId);
        SendCurrentPair(s);
    }
    else
    {
        s.firstKeys = true;
        // Three keys cover the two the pipe is waiting for and one in reserve, which ServicePass
        // hands out when the first expires.
        s.requestedCount = 3;
        KLOG(LOGX_LEVEL_DEBUG1, "CA service %d registered again, waits for its first keys", reg.serviceId);
    }
}

void CCaKeySchedule::Unregister(int32_t serviceId)
{
    if (m_services.erase(serviceId) == 0)
        return;
    // Keys still due and a pending update go with the service, so nothing is sent for it later.
    RemoveDue(serviceId);
    m_updates.erase(serviceId);
    KLOG(LOGX_LEVEL_DEBUG1, "CA service %d unregistered", serviceId);
}

void CCaKeySchedule::ApplyCaLevel(int32_t serviceId, int32_t caLevel)
{
    CaServiceRecord* s = Find(serviceId);
    if (!s)
        return;
    // Compared with the old level before that is overwritten: the data pipe hears of real changes
    // only, the service-information thread gets the level each time.
    m_output.SendCaLevel(serviceId, caLevel, caLevel != s->caLevel);
    s->caLevel = caLevel;
}

// The pointer stays good until that service is unregistered, since adding or erasing other entries
// does not move the nodes of a std::map.
CaServiceRecord* CCaKeySchedule::Find(int32_t serviceId)
{
    auto it = m_services.find(serviceId);
    return it == m_services.end() ? nullptr : &it->second;
}

int CCaKeySchedule::ServicePass(const SendGetEcmFn& sendGetEcm, const bool& exitFlag)
{
    // sendGetEcm runs inside this loop, so it must not register or unregister services; erasing
    // the current one would leave the loop on a dead entry. It may advance m_currentAlfn, and the
    // services after it are then judged by the newer number.
    for (auto& [id, s] : m_services)
    {
        if (exitFlag)
            break;
        // While the pipe still waits for its first keys nothing is handed out, only asked for.
        const bool running = !s.firstKeys && !s.keys.empty();
        // A key whose stopAlfn is 160 is left alone at 159 (distance 1) and acted on at 160
        // (distance 0), the last frame of its window.
        if (running && AlfnDiff(s.keys.front().stopAlfn, m_currentAlfn) > 0)
            continue;
        if (running)
        {
            // With keys 1, 2 and 3 queued, the pipe already holds 1 and 2. When 1 expires it gets
            // 3, the newest, and the request below then brings in a replacement for 1.
            const CaKeyRecord& n = s.keys.back();
            CaKeyRecord k = MakeCaKey(s.serviceId, n.startAlfn, n.stopAlfn, n.seqNum, s.caLevel,
                                      FieldText(n.ecm), FieldText(n.cw));
            // The service-information thread gets this key CA_SIG_DELAY_ALFN frames after the
            // pipe: handed out at 160, it is due at 167. That is why the message below goes out
            // with toSig false.
            m_due.push_back({AlfnAdd(m_currentAlfn, CA_SIG_DELAY_ALFN), k});
            CAKeyInfoPayload info;
            std::memset(&info, 0, sizeof info);
            info.count = 1;
            info.records[0] = k;
            m_output.SendCAKeyInfo(s.serviceId, info, false);
        }
        if (sendGetEcm(s) == 2)
            return 2;
    }
    return 1;
}

void CCaKeySchedule::ReuseLocalKey(CaServiceRecord& s)
{
    // With no key there is nothing to repeat, and the service goes on waiting for the generator.
    if (s.keys.empty())
        return;
    CaKeyRecord k = s.keys.front();
    // The new window follows the last one given out without a gap: after a lastStopAlfn of 239 it
    // runs from 240 to 299, which is 60 frames with both ends counted.
    k.startAlfn = AlfnAdd(s.lastStopAlfn, 1);
    k.stopAlfn = AlfnAdd(k.startAlfn, CA_REUSE_WINDOW - 1);
    // The counter is 8 bits wide, so number 255 is followed by 0.
    k.seqNum = s.seqCounter++;
    k.caLevel = s.caLevel;
    s.lastStopAlfn = k.stopAlfn;
    // Keys the pipe does not hold yet (it waits for its first two) are not on air: no report.
    if (!s.firstKeys)
    {
        // Looked up by control word because the sequence number changes with every reuse. Key 5
        // comes back as 8 and later as 11, yet stays one entry with firstSeq 5 and a count of 2.
        CaServiceRecord::SReuse& reuse = s.reuses[FieldText(k.cw)];
        if (reuse.count == 0)
            reuse.firstSeq = s.keys.front().seqNum & 0xFF;
        ++reuse.count;
        ++s.reusesSinceFresh;
        s.lastReusedSeq = reuse.firstSeq;
        s.lastReuseCount = reuse.count;
        // The first reuse is reported at once; as long as the state lasts, NoteRecycling does the
        // repeats.
        if (!s.recycling)
        {
            s.recycling = true;
            s.recycleNotedMs = m_clock();
            LogRecycling(s);
        }
    }
    // Adding one and removing one keeps the queue length, so the key after the old front becomes
    // the oldest. This works with a single key too.
    s.keys.push_back(k);
    s.keys.pop_front();
    // The ECM is a secret of the service: never in the log.
    KLOG(LOGX_LEVEL_DEBUG3, "pushing local queue seq:%d startAlfn:%d stopAlfn:%d ecm:%s", k.seqNum,
         k.startAlfn, k.stopAlfn, "***");
}

int CCaKeySchedule::ProcessUpdates(const SendGetEcmFn& sendGetEcm)
{
    while (!m_updates.empty())
    {
        const int32_t id = m_updates.begin()->first;
        // Taken out before the request is sent, so that another update for the same service
        // arriving during the wait is accepted instead of being refused as still pending.
        m_updates.erase(m_updates.begin());
        // The due entries hold copies of keys with their old windows, which the retiming below
        // would not reach.
        RemoveDue(id);
        CaServiceRecord* s = Find(id);
        if (!s)
            continue;
        // The two oldest stay, being the ones the pipe works with; what lies behind them is
        // replaced by the generator's new key.
        while (s->keys.size() > 2)
        {
            KLOG(LOGX_LEVEL_OFF, "update ECM drops key seq:%d of service %d", s->keys.back().seqNum, id);
            s->keys.pop_back();
        }
        // Keys the pipe does not hold yet are not retimed into its slots: a service still waiting
        // for its first two keys simply asks again.
        if (s->firstKeys || s->keys.size() < 2)
        {
            s->firstKeys = true;
            s->requestedCount = 3;
            if (sendGetEcm(*s) == 2)
                return 2;
            continue;
        }
        CAKeyInfoPayload info;
        std::memset(&info, 0, sizeof info);
        std::deque<CaKeyRecord> result;
        size_t slot = 0;
        size_t next = 0;
        int32_t anchor = m_currentAlfn;
        // Take windows 1000 to 1199 and 1200 to 1399. At 1150 the first has 49 frames left and is
        // kept, and the second becomes 1200 to 1259. At 1050 it has 149 left, so it is cut to end
        // at 1109 and the second becomes 1110 to 1169.
        if (AlfnDiff(s->keys[0].stopAlfn, m_currentAlfn) <= CA_REUSE_WINDOW)
        {
            result.push_back(s->keys[0]);
            next = 1;
            anchor = s->keys[1].startAlfn;
        }
        bool firstRetimed = true;
        int32_t previousStop = result.empty() ? 0 : result.back().stopAlfn;
        for (; next < s->keys.size(); ++next)
        {
            CaKeyRecord k = s->keys[next];
            if (firstRetimed)
                k.stopAlfn = AlfnAdd(anchor, CA_REUSE_WINDOW - 1);
            else
            {
                k.startAlfn = AlfnAdd(previousStop, 1);
                k.stopAlfn = AlfnAdd(k.startAlfn, CA_REUSE_WINDOW - 1);
            }
            firstRetimed = false;
            previousStop = k.stopAlfn;
            // The next key starts one frame after this, so the shortened windows leave no gap
            // before the fresh key.
            s->lastStopAlfn = k.stopAlfn;
            result.push_back(k);
        }
        for (const CaKeyRecord& k : result)
        {
            info.records[slot] = k;
            info.records[slot].serviceId = s->serviceId;
            info.records[slot].caLevel = s->caLevel;
            ++slot;
        }
        s->keys = result;
        info.count = 2;
        m_output.SendCAKeyInfo(s->serviceId, info, true);
        // The answer must add a third key here, not replace the first of the two just sent. The
        // flag is set back before the result is tested, so a stop request does not leave it
        // cleared.
        s->dropOnAnswer = false;
        // Numbering goes on from the keys that are left: with 5 and 6 kept and 7 dropped, the
        // fresh key is 7 again. The cast takes 256 back to 0.
        s->seqCounter = static_cast<uint8_t>(s->keys.back().seqNum + 1);
        const int r = sendGetEcm(*s);
        s->dropOnAnswer = true;
        if (r == 2)
            return 2;
    }
    return 1;
}

std::string CCaKeySchedule::BuildGetEcm(const CaServiceRecord& s) const
{
    CMarkupSTL xml;
    xml.AddElem("Sonavex-Envelope");
    xml.IntoElem();
    xml.AddElem("Kestrom-Message");
    xml.AddAttrib("response", "yes");
    xml.IntoElem();
    xml.AddElem("ecmg:Command");
    xml.AddAttrib("xmlns:ecmg", "urn:ecmg");
    xml.IntoElem();
    xml.AddElem("GetECM");
    // The number moves on only when keys have arrived, so a request repeated after a failure
    // carries the same one.
    xml.AddAttrib("number", m_requestNumber);
    xml.AddChildElem("serviceProviderID", s.serviceProviderID.c_str());
    xml.AddChildElem("serviceID", s.serviceID);
    xml.AddChildElem("broadcastUnitID", s.broadcastUnitID);
    xml.AddChildElem("NumberOfRequestedECMs", s.requestedCount);
    return xml.GetDoc();
}

int CCaKeySchedule::ProcessEcmgResponse(const std::string& text, CaServiceRecord* s)
{
    CMarkupSTL xml;
    xml.SetDoc(text);
    if (!EnterEnvelope(xml))
        return ECMG_UNPARSED;

    if (xml.FindElem("ecmg:CommandResponse"))
    {
        if (xml.GetAttrib("name") != "GetECM")
            return ECMG_UNPARSED;
        // The thread passes null when it reads the generator outside a request; a key answer that
        // comes then has no service to go to.
        if (!s)
        {
            KLOG(LOGX_LEVEL_INFO, "ecm container is NULL. Cann't be.....!!!");
            return ECMG_UNPARSED;
        }
        xml.IntoElem();
        return ProcessKeyAnswer(xml, *s);
    }
    // Goes back to before the first child, so the next search covers all of the message's
    // elements.
    xml.ResetMainPos();
    if (xml.FindElem("ecmg:Command"))
    {
        xml.IntoElem();
        if (!xml.FindElem("updateECM"))
            return ECMG_UNPARSED;
        xml.IntoElem();
        return ProcessUpdateRequest(xml);
    }
    xml.ResetMainPos();
    if (xml.FindElem("CloseSession"))
    {
        KLOG(LOGX_LEVEL_INFO, "received close session from ECMG Client");
        return ECMG_CLOSED;
    }
    return ECMG_UNPARSED;
}

int CCaKeySchedule::ProcessKeyAnswer(CMarkupSTL& xml, CaServiceRecord& s)
{
    if (!xml.FindElem("CryptoPeriodInSeconds"))
    {
        xml.ResetMainPos();
        if (!xml.FindElem("Fault"))
            return ECMG_UNPARSED;
        xml.IntoElem();
        std::string code, text;
        if (xml.FindElem("faultcode"))
            code = xml.GetData();
        if (xml.FindElem("faultstring"))
            text = xml.GetData();
        // A fault is logged only when both texts are there, but it gives ECMG_ERROR either way.
        // That does not end the caller's wait for keys.
        if (!code.empty() && !text.empty())
            KLOG(kWarning, "received ECMG error [code: %s desc: %s]", RedactForLog(code, 64).c_str(),
                 RedactForLog(text, 200).c_str());
        return ECMG_ERROR;
    }
    const int32_t period = ToInt(xml.GetData());
    // Text that is no number reads as 0 and is refused here as well. The minimum also means that a
    // window has at least 60 frames.
    if (period < CA_MIN_CRYPTO_PERIOD_S)
    {
        KLOG(kWarning, "crypto period %d secs is less than min period %d secs", period,
             CA_MIN_CRYPTO_PERIOD_S);
        return ECMG_UNPARSED;
    }
    const int32_t window = CaWindowOfPeriod(period);
    int result = ECMG_UNPARSED;
    if (xml.FindElem("EntitlementControls"))
    {
        xml.IntoElem();
        while (xml.FindElem("EntitlementControl"))
        {
            xml.IntoElem();
            bool stop = false;
            std::string ecm, cw;
            if (xml.FindElem("ECM"))
            {
                ecm = xml.GetData();
                if (!IsAcceptedEcmLength(ecm.size()) || !IsHex(ecm, 2))
                {
                    KLOG(kError, "invalid ecm length %d not in (%d, %d, %d, %d, %d) or not hex",
                         static_cast<int>(ecm.size()), 66, 58, 50, 42, 34);
                    // Ends the reading of further controls but keeps the keys accepted so far:
                    // with a good control followed by a bad one, one key is stored and the result
                    // is still ECMG_KEYS.
                    stop = true;
                }
                else if (xml.FindElem("CW"))
                {
                    cw = xml.GetData();
                    // Corvane and the scrambler take 16-byte control words only.
                    if (cw.size() != CA_CW_TEXT_LENGTH || !IsHex(cw, 2))
                    {
                        KLOG(kError, "invalid cw length %d not in (%d) or not hex",
                             static_cast<int>(cw.size()), static_cast<int>(CA_CW_TEXT_LENGTH));
                        stop = true;
                    }
                }
            }
            // Has to come before the break and the continue below, so that the position is back on
            // the control and the loop's search finds its next sibling.
            xml.OutOfElem();
            if (stop)
                break;
            if (ecm.empty() || cw.empty())
                continue;
            // 0 stands for no window given yet. At alfn 1000 this sets 999, so with a window of 60
            // the first key runs from 1000 to 1059 and the second from 1060 to 1119.
            if (s.lastStopAlfn == 0)
                s.lastStopAlfn = AlfnAdd(m_currentAlfn, -1);
            const int32_t start = AlfnAdd(s.lastStopAlfn, 1);
            const int32_t stopAlfn = AlfnAdd(start, window - 1);
            const int32_t seq = s.seqCounter++;
            s.lastStopAlfn = stopAlfn;
            // substr(2) cuts the two leading characters that the checks above stepped over, so the
            // record holds digits alone.
            s.keys.push_back(
                MakeCaKey(s.serviceId, start, stopAlfn, seq, s.caLevel, ecm.substr(2), cw.substr(2)));
            result = ECMG_KEYS;
        }
    }
    if (result != ECMG_KEYS)
        return result;

    if (s.recycling)
    {
        KLOG(LOGX_LEVEL_INFO, "service %d: generator available again, fresh keys after %d reused",
             s.serviceId, s.reusesSinceFresh);
        s.recycling = false;
        s.reusesSinceFresh = 0;
        // The counts belong to one outage; in the next one they start again at the first time.
        s.reuses.clear();
    }
    // The first answer fills the queue and drops nothing. Later answers add a key and drop the
    // expired front, which holds the length at three; after an update dropOnAnswer is false and
    // two keys grow back to three.
    if (s.firstKeys)
    {
        // The pipe needs two real keys; a single one waits in the queue for the next answer.
        if (s.keys.size() >= 2)
        {
            s.firstKeys = false;
            SendCurrentPair(s);
        }
        else
            KLOG(kWarning, "service %d: first keys need two, the generator gave %d; asking again",
                 s.serviceId, static_cast<int>(s.keys.size()));
    }
    else if (s.dropOnAnswer && !s.keys.empty())
        s.keys.pop_front();
    s.requestedCount = s.firstKeys ? 3 : 1;
    ++m_requestNumber;
    return ECMG_KEYS;
}

int CCaKeySchedule::ProcessUpdateRequest(CMarkupSTL& xml)
{
    std::string provider, service, unit;
    if (xml.FindElem("serviceProviderID"))
        provider = xml.GetData();
    if (xml.FindElem("serviceID"))
        service = xml.GetData();
    if (xml.FindElem("broadcastUnitID"))
        unit = xml.GetData();
    if (provider.empty() || service.empty() || unit.empty())
        return ECMG_UNPARSED;
    // The provider is compared by its first four characters, so ABCD12 and ABCD99 count as the
    // same one.
    const std::string p4 = provider.substr(0, 4);
    const std::string shownP = RedactForLog(provider, 16), shownS = RedactForLog(service, 16),
                      shownU = RedactForLog(unit, 16);
    bool matched = false;
    for (auto& [id, t] : m_services)
    {
        if (t.serviceProviderID.substr(0, 4) != p4 || t.serviceID != ToInt(service) ||
            t.broadcastUnitID != ToInt(unit))
            continue;
        matched = true;
        // A service that already has an update pending still counts as matched, so the update is
        // not reported below as meant for nobody.
        if (m_updates.count(id))
        {
            KLOG(kWarning, "unable to handle update ECM %s %s %s", shownP.c_str(), shownS.c_str(),
                 shownU.c_str());
            continue;
        }
        // Recorded here and carried out later by ProcessUpdates, because this can run in the
        // middle of another service's wait for keys.
        m_updates.emplace(id, PendingUpdate{p4, ToInt(service), ToInt(unit)});
        // An update changes the keys on air: the operator sees each one at the usual level.
        KLOG(LOGX_LEVEL_INFO, "received update ECM for [%s:%s:%s]", shownP.c_str(), shownS.c_str(),
             shownU.c_str());
    }
    if (!matched)
    {
        // The generator may name identifiers no service has (another station's, a typing error):
        // that is no inactive service, and the operator looks elsewhere for it.
        std::string owner;
        // Without a lookup the answer is -1, which leads to the general wording in the last
        // branch.
        const int known = m_ownerLookup ? m_ownerLookup(p4, ToInt(service), ToInt(unit), owner) : -1;
        if (known == 0)
            KLOG_REPEAT(LOGX_LEVEL_INFO,
                        "Update ECM for [%s:%s:%s] is ignored: no service has these identifiers",
                        shownP.c_str(), shownS.c_str(), shownU.c_str());
        else if (known == 1)
            KLOG_REPEAT(
                LOGX_LEVEL_INFO,
                "Update ECM for [%s:%s:%s] is ignored. Because service is not active (service '%s' has "
                "no session under conditional access)",
                shownP.c_str(), shownS.c_str(), shownU.c_str(), RedactForLog(owner, 40).c_str());
        else
            KLOG_REPEAT(LOGX_LEVEL_INFO,
                        "Update ECM for [%s:%s:%s] is ignored. Because service is not active", shownP.c_str(),
                        shownS.c_str(), shownU.c_str());
    }
    // An ignored update was still understood; ECMG_UNPARSED would have the thread log it as a
    // message it failed to read.
    return ECMG_UPDATE;
}
