// Schedules the expansion bytes of audio PDUs: five opcodes, each with data, a 16-slot schedule and a
// priority; every built byte but the last carries bit 7.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t EXP_MAX_BYTES = 16;

class ExpByteMgr
{
public:
    ExpByteMgr();

    bool SetCount(int count);
    int Count() const { return m_count; }
    bool SetValue(int opcode, const uint8_t* data, size_t length);
    bool ClearValue(int opcode);
    bool Schedule(int opcode, int period, int phase);
    bool SetPriority(int opcode, int level);
    // Builds the bytes of the next slot into output (at least EXP_MAX_BYTES); returns the count.
    size_t Build(uint8_t* output);
    void Reset();

private:
    struct OpCode
    {
        bool dataSet = false;
        uint8_t data[5] = {};
        uint16_t slots = 0; // bit s: scheduled in slot s
        int priority = 0;
    };

    static int Index(int opcode);
    static size_t Encode(int opcode, const uint8_t* d, uint8_t* out);

    OpCode m_op[5];
    int m_count = 16;
    int m_slot = 0;
};
