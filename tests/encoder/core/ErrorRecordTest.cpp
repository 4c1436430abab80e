/*
 * Checks how error records become numeric codes and formatted text. Each text check goes through
 * the format helper, which renders into a local buffer and compares the returned size with the one
 * errorFormatLength computes, so the two routines are held to the same answer. Sizes include the
 * terminating null throughout.
 */
#include "ErrorRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const ErrorRecord kAbc = {"abc", 5, "genericError", "generic Error", nullptr};
const ErrorRecord kEncoder = ENCODER_ERROR_RECORD;

// The buffer holds 512 bytes, so expected texts must stay shorter than that.
std::string format(const ErrorRecord* record, const char* fmt, int maxRecords, int* size = nullptr)
{
    char buffer[512];
    const int n = errorFormat(record, fmt, buffer, maxRecords);
    if (size != nullptr)
        *size = n;
    EXPECT_EQ(n, errorFormatLength(record, fmt, maxRecords));
    return buffer;
}

} // namespace

TEST(ErrorRecord, CodesFromHashAndNumber)
{
    const ErrorRecord noFile = {nullptr, 42, "genericError", "generic Error", nullptr};
    EXPECT_EQ(errorGetCode(nullptr), 0);
    EXPECT_EQ(errorGetCode(&noFile), 42);
    // The number 5 fills the low 16 bits, while 0x2223 above them comes from the file name: the
    // record without a file yields its bare number, 42.
    EXPECT_EQ(errorGetCode(&kAbc), 0x22230005);
    EXPECT_EQ(static_cast<uint32_t>(errorGetCode(&kEncoder)), 0x74D40000u);
}

TEST(ErrorRecord, FormatSpecifiers)
{
    int size = 0;
    EXPECT_EQ(format(&kAbc, "%#", 1, &size), "22230005");
    // Eight hexadecimal digits and the terminating null.
    EXPECT_EQ(size, 9);
    EXPECT_EQ(format(&kAbc, "%m:%n %f/%e %% \\n", 1), "abc:5 genericError/generic Error % \\n");
    EXPECT_EQ(format(&kAbc, "a%sb%xc", 1), "abc");
    EXPECT_EQ(format(&kAbc, "x%", 1), "x");
    EXPECT_EQ(format(&kAbc, "end\\", 1), "end\\");

    const ErrorRecord zero = {"f", 0, "n", "t", nullptr};
    const ErrorRecord ten = {"f", 10, "n", "t", nullptr};
    EXPECT_EQ(format(&zero, "%n", 1, &size), "0");
    EXPECT_EQ(size, 2);
    EXPECT_EQ(format(&ten, "%n", 1, &size), "10");
    EXPECT_EQ(size, 3);
}

TEST(ErrorRecord, FormatChainsAndLimits)
{
    const ErrorRecord second = {"b", 2, "n", "t", nullptr};
    const ErrorRecord first = {"a", 1, "n", "t", &second};
    EXPECT_EQ(format(&first, "[%m%n]", 10), "[a1][b2]");
    EXPECT_EQ(format(&first, "[%m%n]", 1), "[a1]");

    // Starts at -1 so that the 1 expected below, the terminator alone, must have been written by
    // the call.
    int size = -1;
    EXPECT_EQ(format(&first, "[%m]", 0, &size), "");
    EXPECT_EQ(size, 1);
    EXPECT_EQ(format(nullptr, "[%m]", 5, &size), "");
    EXPECT_EQ(size, 1);
    // Without a buffer the size is still returned: "a", "b" and the null make 3.
    EXPECT_EQ(errorFormat(&first, "%m", nullptr, 5), 3);
}
