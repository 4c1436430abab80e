/*
 * Packs audio frames and side data into one transport PDU at a time. After pdut_init, packets
 * collect in s.audio until pdut_finish lays out header, location table, expansion bytes, PSD and
 * audio and adds the parity. A frame that does not fit is cut, and its rest waits in s.fragment,
 * which pdut_reset leaves alone so that pdut_add_pending can place it first in the next PDU.
 * pdut_finish needs the state that pdut_reset advances, so the reset comes after it.
 */
#include "PduTransport.h"

#include <algorithm>
#include <cstring>

namespace
{
uint8_t Crc8(const PdutShared& shared, const uint8_t* data, size_t n)
{
    uint32_t r = 0;
    shared.crc8.Compute(data, n, &r);
    return static_cast<uint8_t>(r >> 24);
}

int Remaining(const PdutStream& s)
{
    // Counts the location entry of the next packet as already spent, so a placed packet always has
    // room for its entry.
    return s.audioCapacity - s.audioUsed - pdut_location_bytes(s, s.packetCount + 1);
}

// Appends up to n bytes as one packet; sets the carried fragment when the packet had to be cut.
bool Place(PdutStream& s, const PdutShared& shared, const uint8_t* data, size_t n)
{
    if (s.packetCount >= s.packetLimit)
        return false;
    const int room = Remaining(s);
    size_t take = n;
    // The CRC needs one byte beyond the data. With room 10 and n 20, take is 9, ten bytes are used
    // and 11 are carried over.
    if (static_cast<long>(n) + 1 > room)
    {
        if (room < 2)
        {
            s.full = true;
            return false;
        }
        take = static_cast<size_t>(room - 1);
    }
    uint8_t* dst = s.audio.data() + s.audioUsed;
    std::memmove(dst, data, take);
    dst[take] = Crc8(shared, dst, take);
    s.audioUsed += static_cast<int>(take) + 1;
    s.packetLen[s.packetCount++] = static_cast<uint16_t>(take + 1);
    if (take < n)
    {
        // data must not point into s.fragment, since assign overwrites it; pdut_add_pending
        // therefore moves the old rest out first.
        s.fragment.assign(data + take, data + n);
        s.contLast = true;
        s.full = true;
    }
    return true;
}
} // namespace

bool pdut_init(PdutStream& s, const PdutParams& params)
{
    s = PdutStream{};
    s.p = params;
    s.audioCapacity = params.pduSize - params.reservation - params.expansionCount - PDUT_HEADER_FIXED;
    // The header's location table and the packets' last-byte offsets must be representable.
    const int maxOffset = params.locationBits == 12 ? 0xFFF : 0xFFFF;
    if (s.audioCapacity < 2 || params.pduSize > PDUT_MAX_PDU_SIZE || params.pduSize - 1 > maxOffset)
        return false;
    // Stays below PDUT_MAX_PACKETS, so packetLen cannot overflow: 33 base packets give 40, 5 give
    // 13.
    s.packetLimit = std::min(params.basePackets + 8, 40);
    s.audio.assign(static_cast<size_t>(s.audioCapacity), 0);
    s.seqNo = 0;
    s.packetCounter = 0;
    return true;
}

bool rs_init(PdutShared& shared)
{
    shared.rs = std::make_unique<CReedSolomon>(PDUT_RS_END, PDUT_RS_END - PDUT_PARITY_BYTES, 0x11D, 1, 1);
    return shared.rs->Valid();
}

bool pdut_init_checks(PdutShared& shared)
{
    return shared.crc8.Init(8) == 1 && rs_init(shared);
}

void rs_encode(const PdutShared& shared, uint8_t* pdu)
{
    // Reads 88 bytes from pdu[8] on and writes pdu[0] to pdu[7], so pdu needs at least 96 bytes.
    shared.rs->Encode(pdu + PDUT_PARITY_BYTES, pdu);
}

void pdut_reset(PdutStream& s)
{
    const int seqModulo = s.p.basePackets == 5 ? 8 : 2;
    s.seqNo = (s.seqNo + 1) % seqModulo;
    // A packet continued from the previous PDU was counted there already. This has to run before
    // contFirst and packetCount are cleared. Counter 60 with 10 packets, the first continued,
    // becomes 5.
    s.packetCounter = (s.packetCounter + s.packetCount - (s.contFirst ? 1 : 0) + 64) % 64;
    s.packetCount = 0;
    s.audioUsed = 0;
    s.contFirst = false;
    s.contLast = false;
    s.full = false;
    s.headerLength = 0;
    s.pduLength = 0;
}

int pdut_location_bytes(const PdutStream& s, int packets)
{
    // Two 12-bit entries share three bytes, rounded up for an odd count: 3 packets take 5 bytes.
    return s.p.locationBits == 12 ? (3 * packets + 1) / 2 : 2 * packets;
}

bool pdut_is_full(const PdutStream& s)
{
    return s.full || s.packetCount >= s.packetLimit || Remaining(s) < 2;
}

void pdut_add_pending(PdutStream& s, const PdutShared& shared)
{
    if (s.fragment.empty())
        return;
    std::vector<uint8_t> pending;
    pending.swap(s.fragment);
    if (Place(s, shared, pending.data(), pending.size()))
    {
        // Describes the first packet of the PDU, so the pending rest has to be placed before new
        // frames.
        s.contFirst = true;
    }
    else
    {
        s.fragment.swap(pending);
        s.full = true;
    }
}

bool pdut_add_frame(PdutStream& s, const PdutShared& shared, const uint8_t* frame, size_t n)
{
    if (n == 0 || pdut_is_full(s))
        return false;
    return Place(s, shared, frame, n);
}

int pdut_psd_room(const PdutStream& s, int expansionBuilt)
{
    const int locBytes = pdut_location_bytes(s, s.packetCount);
    const int16_t left = static_cast<int16_t>(s.audioCapacity - s.audioUsed - locBytes);
    int room = std::min<int>(left, s.p.borrowLimit);
    if (room < 0)
        room = 0;
    // With 50 bytes left, borrowLimit 20, reservation 60 and 4 of 16 expansion bytes built, the
    // room is 20 + 60 + 12 = 92.
    room += s.p.reservation + (s.p.expansionCount - expansionBuilt);
    if (room > 128)
        room = 128;
    if (PDUT_HEADER_FIXED + locBytes + room > 255)
        room = 241 - locBytes;
    return room < 0 ? 0 : room;
}

int pdut_finish(PdutStream& s, const PdutShared& shared, const uint8_t* exp, int expLength,
                const uint8_t* psd, int psdLength, uint8_t* out, size_t capacity)
{
    if (!shared.rs || out == nullptr || expLength < 0 || psdLength < 0)
        return 0;
    const int locBytes = pdut_location_bytes(s, s.packetCount);
    // h is the index of the last header byte, so audio starts at h + 1. Two 16-bit entries and 10
    // PSD bytes give h = 13 + 4 + 10 = 27; a first packet of 100 bytes then ends at offset 127.
    const int h = PDUT_HEADER_FIXED - 1 + locBytes + expLength + psdLength;
    const int total = h + 1 + s.audioUsed;
    const int maxOffset = s.p.locationBits == 12 ? 0xFFF : 0xFFFF;
    if (h > 255 || s.packetCount >= 41 || h + s.audioUsed > maxOffset ||
        static_cast<size_t>(std::max(total, PDUT_RS_END)) > capacity)
        return 0;

    // A PDU shorter than the parity block is protected as if zero-padded.
    std::memset(out, 0, static_cast<size_t>(std::max(total, PDUT_RS_END)));
    out[8] = static_cast<uint8_t>((s.p.codecMode & 0x0F) | ((s.p.stream & 3) << 4) | ((s.seqNo & 3) << 6));
    out[9] = static_cast<uint8_t>((s.seqNo >> 2) & 1);
    out[10] = static_cast<uint8_t>((4 & 3) << 6);
    out[11] = static_cast<uint8_t>(((4 >> 2) & 1) | (s.contFirst ? 2 : 0) | (s.contLast ? 4 : 0) |
                                   ((s.packetCounter & 0x1F) << 3));
    out[12] = static_cast<uint8_t>(((s.packetCounter >> 5) & 1) | ((s.packetCount & 0x3F) << 1) |
                                   (expLength > 0 ? 0x80 : 0));
    out[13] = static_cast<uint8_t>(h);

    uint8_t* loc = out + PDUT_HEADER_FIXED;
    int offset = h;
    for (int i = 0; i < s.packetCount; ++i)
    {
        offset += s.packetLen[i];
        if (s.p.locationBits == 16)
        {
            loc[2 * i] = static_cast<uint8_t>(offset & 0xFF);
            loc[2 * i + 1] = static_cast<uint8_t>((offset >> 8) & 0xFF);
        }
        else
        {
            // Offsets 0x123 and 0x456 become the bytes 23 61 45. An odd last entry leaves t[2]
            // alone, as that byte lies past the table.
            uint8_t* t = loc + (i / 2) * 3;
            if (i % 2 == 0)
            {
                t[0] = static_cast<uint8_t>(offset & 0xFF);
                t[1] = static_cast<uint8_t>((t[1] & 0xF0) | ((offset >> 8) & 0x0F));
            }
            else
            {
                t[1] = static_cast<uint8_t>((t[1] & 0x0F) | ((offset & 0x0F) << 4));
                t[2] = static_cast<uint8_t>((offset >> 4) & 0xFF);
            }
        }
    }
    if (expLength > 0)
        std::memcpy(out + PDUT_HEADER_FIXED + locBytes, exp, static_cast<size_t>(expLength));
    if (psdLength > 0)
        std::memcpy(out + PDUT_HEADER_FIXED + locBytes + expLength, psd, static_cast<size_t>(psdLength));
    if (s.audioUsed > 0)
        std::memcpy(out + h + 1, s.audio.data(), static_cast<size_t>(s.audioUsed));
    // Has to come last: the parity covers bytes 8 to 95, which can reach into PSD and audio.
    rs_encode(shared, out);
    s.headerLength = h;
    s.pduLength = total;
    return total;
}
