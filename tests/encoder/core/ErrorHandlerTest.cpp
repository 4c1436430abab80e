// The error module's printing and aborting routines: the texts they write, the allocation failure
// of the fatal print, and the exit code of the abort.
#include "ErrorHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

const ErrorRecord kEncoder = ENCODER_ERROR_RECORD;

// Refuses a request of whatever size. Handed to errorPrintFatalWith in the place where std::malloc
// also fits, it brings on the allocation failure without using up real memory.
void* noMemory(std::size_t)
{
    return nullptr;
}

// Returns what f writes to stderr. The text is fetched only after f has returned, so f must not
// end the process; the abort needs a death test instead. GoogleTest allows one stderr capture at a
// time, so calls must not be nested.
template <typename F> std::string stderrOf(F&& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(ErrorHandler, PrintFatalWritesEveryRecordOfTheChain)
{
    // The tail of the chain is declared first because the head stores its address, and both stay
    // alive until the test ends.
    const ErrorRecord second = {"dir/b.h", 7, "genericError", "second", nullptr};
    const ErrorRecord first = {"a.h", 0, "genericError", "generic Error", &second};
    struct Case
    {
        const ErrorRecord* record;
        std::string expected;
    };
    const Case cases[] = {
        // %s is no specifier of the module: nothing stands between "in" and the parenthesis.
        {&kEncoder, "**fatal error in  (" ENCODER_ERROR_FILE ", 0): generic Error\n\n"},
        {&first, "**fatal error in  (a.h, 0): generic Error\n**fatal error in  (dir/b.h, 7): second\n\n"},
        {nullptr, "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stderrOf([&] { errorPrintFatal(c.record); }), c.expected);
}

TEST(ErrorHandler, PrintFatalPrintsNothingWithoutMemory)
{
    EXPECT_EQ(stderrOf([] { errorPrintFatalWith(&kEncoder, noMemory); }), "");
    EXPECT_EQ(stderrOf([] { errorPrintFatalWith(&kEncoder, std::malloc); }),
              "**fatal error in  (" ENCODER_ERROR_FILE ", 0): generic Error\n\n");
}

TEST(ErrorHandler, WarningCutsTheFoldersAndAddsTheDetail)
{
    struct Case
    {
        const char* file;
        const char* detail;
        std::string expected;
    };
    // An empty detail gives the same text as a null one, with no parentheses. A path that ends in
    // a slash leaves an empty name before the comma. The fourth argument, 99, shows up in none of
    // the texts.
    const Case cases[] = {
        {"dir/sub/name.txt", nullptr, "\a##########\n#warning: low level in file name.txt,42\n##########\n"},
        {"name.txt", "", "\a##########\n#warning: low level in file name.txt,42\n##########\n"},
        {"/abs/x.c", "more", "\a##########\n#warning: low level in file x.c,42 (more)\n##########\n"},
        {"dir/", "d", "\a##########\n#warning: low level in file ,42 (d)\n##########\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stderrOf([&] { errorWarning("low level", c.file, 42, 99, c.detail); }), c.expected)
            << c.file;
}

TEST(ErrorHandlerDeathTest, AbortEndsTheProcessWithCode20)
{
    // The threadsafe style runs the test binary anew for the child process instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(errorAbort("table broken", "dir/coder.c", 317), testing::ExitedWithCode(20),
                "^\a##########\nfatal error: table broken in file dir/coder.c, 317\n"
                "This is a program design failure - Aborting\\.\n##########\n$");
}
