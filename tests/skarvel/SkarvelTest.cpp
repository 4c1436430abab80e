/*
 * Checks the scrambler against stored vectors and pins down its status codes, key handling and
 * copying. Most tests get their reference output from Scramble, which keys a new CSkarvel and
 * encrypts its own copy of the data, so no state passes from one call to the next. FromHex and
 * Plain supply the keys and plaintexts. The vector test needs the source tree at run time, as it
 * opens its file below KESTROM_SOURCE_DIR.
 */
#include "skarvel/Skarvel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{
Bytes FromHex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes Plain(size_t n)
{
    Bytes b(n);
    // Gives 3, 10, 17 and so on, repeating only after 256 bytes because 7 is odd. The vectors file
    // stores just a length for each plaintext, so changing this formula invalidates all its
    // expected values.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return b;
}

// Takes data by value and returns that copy, so callers can reuse their input. The key must hold
// at least 16 bytes, since the length passed on is fixed.
Bytes Scramble(const Bytes& key, Bytes data)
{
    CSkarvel s;
    Bytes k = key;
    EXPECT_EQ(s.SetCW(k.data(), 16), SCRAMBLER_API_OK);
    EXPECT_EQ(s.Encrypt(data.data(), data.size()), SCRAMBLER_API_OK);
    return data;
}
} // namespace

TEST(CSkarvel, MatchesIndependentVectors)
{
    std::ifstream in(std::string(KESTROM_SOURCE_DIR) + "/tests/skarvel/vectors.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int checked = 0;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string key, expected;
        size_t n = 0;
        fields >> key >> n >> expected;
        EXPECT_EQ(Scramble(FromHex(key), Plain(n)), FromHex(expected)) << "key " << key << " length " << n;
        ++checked;
    }
    // Without this, a file holding nothing but comments and blank lines would pass.
    EXPECT_GT(checked, 0);
}

TEST(CSkarvel, StatusCodesCheckArgumentsInOrder)
{
    CSkarvel s;
    unsigned char cw[16] = {};
    unsigned char packet[4] = {};
    EXPECT_EQ(s.SetCW(nullptr, 8), SCRAMBLER_API_NULL_POINTER);
    EXPECT_EQ(s.SetCW(cw, 8), SCRAMBLER_API_BAD_CW_LENGTH);
    EXPECT_EQ(s.SetCW(cw, 17), SCRAMBLER_API_BAD_CW_LENGTH);
    EXPECT_EQ(s.SetCW(cw, 16), SCRAMBLER_API_OK);
    // Both arguments are bad here and the length is reported, whereas SetCW above reports the null
    // pointer before the wrong length.
    EXPECT_EQ(s.Encrypt(nullptr, 0), SCRAMBLER_API_ZERO_LENGTH);
    EXPECT_EQ(s.Encrypt(packet, 0), SCRAMBLER_API_ZERO_LENGTH);
    EXPECT_EQ(s.Encrypt(nullptr, 4), SCRAMBLER_API_NULL_POINTER);
}

TEST(CSkarvel, FailedSetCWKeepsThePreviousKeyAndUnkeyedUsesZeros)
{
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes expected = Scramble(key, Plain(33));
    CSkarvel s;
    Bytes k = key;
    ASSERT_EQ(s.SetCW(k.data(), 16), SCRAMBLER_API_OK);
    EXPECT_EQ(s.SetCW(k.data(), 15), SCRAMBLER_API_BAD_CW_LENGTH);
    Bytes p = Plain(33);
    s.Encrypt(p.data(), p.size());
    EXPECT_EQ(p, expected);

    CSkarvel fresh;
    Bytes q = Plain(33);
    fresh.Encrypt(q.data(), q.size());
    EXPECT_EQ(q, Scramble(Bytes(16, 0), Plain(33)));
}

TEST(CSkarvel, InitialValueUsesTheLowByteOfTheLength)
{
    // 32 and 288 share the low byte, so their first block (no stealing in either) is the same.
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes a = Scramble(key, Bytes(32, 0x5A));
    const Bytes b = Scramble(key, Bytes(288, 0x5A));
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
    // The key and the first 16 data bytes are the same as for a, so only the length, 48 against
    // 32, can change the block.
    const Bytes c = Scramble(key, Bytes(48, 0x5A));
    EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(c.begin(), c.begin() + 16));
}

TEST(CSkarvel, CopiesOwnTheirKey)
{
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes expected = Scramble(key, Plain(40));
    auto original = std::make_unique<CSkarvel>();
    Bytes k = key;
    original->SetCW(k.data(), 16);

    CSkarvel assigned;
    assigned = *original;
    CSkarvel copied(*original);
    assigned = assigned;
    unsigned char other[16] = {9};
    // A copy that merely shared the key would now encrypt under this one and miss expected.
    original->SetCW(other, 16);
    original.reset(); // the copies must not depend on the record they were made from

    for (CSkarvel* s : {&assigned, &copied})
    {
        Bytes p = Plain(40);
        EXPECT_EQ(s->Encrypt(p.data(), p.size()), SCRAMBLER_API_OK);
        EXPECT_EQ(p, expected);
    }
}
