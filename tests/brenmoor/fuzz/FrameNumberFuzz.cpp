// Frame-number datagrams and generator messages in any order: only 4-byte datagrams move the
// current frame number, to exactly the value they carry; a frame number seen twice hands out no key
// the second time; and no key leaves before it is due.
#include "CaKeySchedule.h"
#include "FuzzSupport.h"

#include <cstring>
#include <string>

namespace
{
// Counts the keys handed out. The total runs over the whole input, so the checks compare it before
// and after a call.
class COutput : public ICaKeyOutput
{
public:
    void SendCAKeyInfo(int32_t, const CAKeyInfoPayload& info, bool) override
    {
        Require(info.count >= 0 && info.count <= CA_MAX_KEY_RECORDS);
    }
    void SendDueKey(const CaKeyRecord&) override { ++due; }
    void SendCaLevel(int32_t, int32_t, bool) override {}
    int due = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    COutput out;
    CCaKeySchedule schedule(out);
    CAServRegPayload reg;
    std::memset(&reg, 0, sizeof reg);
    reg.value = 2;
    reg.caLevel = 1;
    reg.serviceId = 5;
    std::memcpy(reg.serviceProviderId, "SP01", 5);
    reg.caServiceId = 7;
    reg.broadcastUnitId = 3;
    // Registered before any input is read, so that Find(5) below has a service to look up.
    schedule.Register(reg);

    size_t at = 0;
    while (at < size)
    {
        // An odd kind is a generator message, an even one a datagram. Odd kinds take a second
        // length byte if one is left: 01 10 02 gives 0x0210 = 528. Other lengths stay below 64, so
        // 4-byte datagrams come up often.
        const uint8_t kind = data[at++];
        size_t length = at < size ? data[at++] : 0;
        if ((kind & 1) && at < size)
            length = (length | static_cast<size_t>(data[at++]) << 8) % 2048;
        else
            length %= 64;
        // Cut to what is left, so at never passes size; the kind byte alone guarantees progress
        // when n is 0.
        const size_t n = length < size - at ? length : size - at;
        if (kind & 1)
        {
            const std::string text(reinterpret_cast<const char*>(data + at), n);
            const int r = schedule.ProcessEcmgResponse(text, schedule.Find(5));
            Require(r >= ECMG_UNPARSED && r <= ECMG_CLOSED);
        }
        else
        {
            const int32_t before = schedule.CurrentAlfn();
            const size_t dueBefore = schedule.DueCount();
            int32_t alfn = 0;
            const bool taken = ParseFrameNumberDatagram(data + at, static_cast<long>(n), alfn);
            Require(taken == (n == 4));
            if (taken)
            {
                // Low byte first: 01 02 00 00 is 513. The top byte is widened before the shift,
                // since 0x80 or more would reach the sign bit of an int.
                Require(static_cast<uint32_t>(alfn) == (data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                                        static_cast<uint32_t>(data[at + 3]) << 24));
                const int sentBefore = out.due;
                schedule.OnAlfn(alfn);
                Require(schedule.CurrentAlfn() == alfn);
                // Keys sent must equal keys that left the due list, so none is lost or sent while
                // still listed.
                Require(static_cast<size_t>(out.due - sentBefore) == dueBefore - schedule.DueCount());
                const int sentOnce = out.due;
                schedule.OnAlfn(alfn);
                Require(out.due == sentOnce);
            }
            else
                Require(schedule.CurrentAlfn() == before);
        }
        at += n;
    }
    return 0;
}
