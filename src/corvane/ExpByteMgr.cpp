/*
 * Packs the values of five opcodes into 7-bit groups and emits them over a repeating cycle of 16
 * slots. The setters fill each opcode's data, schedule and priority, and refuse an unknown opcode
 * or an out-of-range value without changing anything. Each Build call serves one slot, so the
 * schedule advances by calls and not by time.
 */
#include "ExpByteMgr.h"

#include "common/Logger.h"

#include <cstring>

namespace
{
constexpr int kOpcodes[5] = {1, 2, 4, 8, 16};
constexpr size_t kOpBytes[5] = {1, 1, 2, 4, 4};
} // namespace

ExpByteMgr::ExpByteMgr() = default;

void ExpByteMgr::Reset()
{
    for (auto& op : m_op)
        op = OpCode{};
    m_count = 16;
    m_slot = 0;
}

int ExpByteMgr::Index(int opcode)
{
    for (int i = 0; i < 5; ++i)
        if (kOpcodes[i] == opcode)
            return i;
    return -1;
}

// Existing schedules are not checked against a new count; after a lower one, Build leaves out the
// opcodes that no longer fit their slot.
bool ExpByteMgr::SetCount(int count)
{
    if (count < 0 || count > static_cast<int>(EXP_MAX_BYTES))
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "Unsupported Number of Configured Expansion Bytes %d specified", count);
        return false;
    }
    m_count = count;
    return true;
}

bool ExpByteMgr::SetValue(int opcode, const uint8_t* data, size_t length)
{
    const int i = Index(opcode);
    if (i < 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Value %d specified", opcode);
        return false;
    }
    // Short data is padded with zeros and long data cut to 5 bytes, so Encode can read its fixed
    // positions whatever length was given.
    std::memset(m_op[i].data, 0, sizeof m_op[i].data);
    std::memcpy(m_op[i].data, data, length < 5 ? length : 5);
    m_op[i].dataSet = true;
    return true;
}

bool ExpByteMgr::ClearValue(int opcode)
{
    const int i = Index(opcode);
    if (i < 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Value %d specified", opcode);
        return false;
    }
    // Schedule and priority stay, so the opcode is skipped in its slots until SetValue supplies
    // data again.
    m_op[i].dataSet = false;
    return true;
}

bool ExpByteMgr::Schedule(int opcode, int period, int phase)
{
    const int i = Index(opcode);
    if (i < 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Value %d specified", opcode);
        return false;
    }
    // The bit test passes powers of two only: 1, 2, 4, 8 and 16. They all divide 16, so the
    // spacing stays even when the slot wraps.
    if (period < 1 || period > 16 || (period & (period - 1)) != 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Schedule Period %d specified",
             period);
        return false;
    }
    if (phase < 1 || phase > period)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "Unsupported Phase period %d specified for schedule period of %d", phase, period);
        return false;
    }
    uint16_t slots = 0;
    // The phase is 1-based: period 4 with phase 2 sets slots 1, 5, 9 and 13, the mask 0x2222.
    for (int s = phase - 1; s < 16; s += period)
        slots = static_cast<uint16_t>(slots | (1u << s));
    const uint16_t previous = m_op[i].slots;
    // The new mask goes in first so that the totals below include it; the old one is restored if a
    // slot overflows. With a count of 4, opcodes 4 and 8 in one slot need 2 + 4 bytes and are
    // refused.
    m_op[i].slots = slots;
    for (int s = 0; s < 16; ++s)
    {
        size_t bytes = 0;
        for (int k = 0; k < 5; ++k)
            if (m_op[k].slots & (1u << s))
                bytes += kOpBytes[k];
        if (bytes > static_cast<size_t>(m_count))
        {
            KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
                 "Overscheduled the number of expansion bytes (%d) %s %d", static_cast<int>(bytes),
                 "for schedule period", period);
            m_op[i].slots = previous;
            return false;
        }
    }
    return true;
}

bool ExpByteMgr::SetPriority(int opcode, int level)
{
    const int i = Index(opcode);
    if (i < 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Value %d specified", opcode);
        return false;
    }
    if (level < 0 || level > 7)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Unsupported Expansion Priority Level %d specified", level);
        return false;
    }
    m_op[i].priority = level;
    return true;
}

// Puts the opcode's table index in bits 4 to 6 of the first byte and leaves bit 7 clear in every
// byte, because Build uses that bit as the continuation mark. The returned sizes must match
// kOpBytes, on which the space checks rely.
size_t ExpByteMgr::Encode(int opcode, const uint8_t* d, uint8_t* out)
{
    switch (opcode)
    {
    case 1:
        out[0] = static_cast<uint8_t>((d[0] & 7) << 1);
        return 1;
    case 2:
        out[0] = static_cast<uint8_t>(0x10 | ((d[0] & 7) << 1) | (d[1] & 1));
        return 1;
    case 4:
        // With d = {1, 0x85} the two bytes are 0x29 and 0x05.
        out[0] = static_cast<uint8_t>(0x20 | ((d[0] & 1) ? 8 : 0) | (d[1] >> 7));
        out[1] = static_cast<uint8_t>(d[1] & 0x7F);
        return 2;
    case 8:
        // The low 23 bits of d[1] to d[3], high byte first, go out in groups of 2, 7, 7 and 7; the
        // top bit of d[1] is not sent.
        out[0] = static_cast<uint8_t>(0x30 | ((d[0] & 1) ? 4 : 0) | ((d[1] >> 5) & 3));
        out[1] = static_cast<uint8_t>(((d[1] << 2) & 0x7F) | (d[2] >> 6));
        out[2] = static_cast<uint8_t>(((d[2] << 1) & 0x7F) | (d[3] >> 7));
        out[3] = static_cast<uint8_t>(d[3] & 0x7F);
        return 4;
    case 16:
        out[0] = static_cast<uint8_t>(0x40 | ((d[0] & 1) ? 8 : 0) | (d[1] & 7));
        // The low 21 bits of d[2] to d[4] fill three groups of 7; the upper three bits of d[2] are
        // not sent.
        out[1] = static_cast<uint8_t>(((d[2] << 2) & 0x7F) | ((d[3] >> 6) & 3));
        out[2] = static_cast<uint8_t>(((d[3] << 1) & 0x7F) | (d[4] >> 7));
        out[3] = static_cast<uint8_t>(d[4] & 0x7F);
        return 4;
    default:
        return 0;
    }
}

size_t ExpByteMgr::Build(uint8_t* output)
{
    const int slot = m_slot;
    // Advanced up front, so a slot in which nothing is due still counts.
    m_slot = (m_slot + 1) % 16;
    size_t n = 0;
    // Higher levels go first and equal ones in table order, so when space runs short the later
    // ones are left out.
    for (int level = 7; level >= 0; --level)
    {
        for (int i = 0; i < 5; ++i)
        {
            OpCode& op = m_op[i];
            if (op.priority != level || (op.slots & (1u << slot)) == 0)
                continue;
            if (!op.dataSet)
            {
                KLOG(LOGX_LEVEL_INFO, "Expansion opCode %d is scheduled %s", kOpcodes[i],
                     "but data fields were never set, ignoring");
                continue;
            }
            // Schedule() keeps each slot within the count, but the buffer is never overrun.
            if (n + kOpBytes[i] > static_cast<size_t>(m_count) || n + kOpBytes[i] > EXP_MAX_BYTES)
                continue;
            n += Encode(kOpcodes[i], op.data, output + n);
            // Opcode 16 goes out once per SetValue; the others repeat their value in each
            // scheduled slot.
            if (kOpcodes[i] == 16)
                op.dataSet = false;
        }
    }
    // Written as k + 1 < n because n is unsigned and n - 1 would wrap for an empty slot. With n =
    // 3, bytes 0 and 1 are marked.
    for (size_t k = 0; k + 1 < n; ++k)
        output[k] |= 0x80;
    return n;
}
