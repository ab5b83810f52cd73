// Logging, fatal exits, allocation, atomicio and the library version check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "atomicio.h"
#include "entropy.h"
#include "log.h"
#include "xmalloc.h"

TEST(Log, LinesEndWithCarriageReturnAndDebugIsSilent)
{
    testing::internal::CaptureStderr();
    error("Unknown message %d", 42);
    log_info("Warning: %s", "x");
    // Nothing here sets a log level, so the silence of both debug calls is that of the level
    // already in force.
    log_debug1("never %d", 1);
    log_debug2("never %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown message 42\r\nWarning: x\r\n");
}

TEST(Log, LongMessageIsCutToTheArea)
{
    std::string longtext(3000, 'a');
    testing::internal::CaptureStderr();
    error("%s", longtext.c_str());
    // The cut counts the message alone: LOG_LINE_SIZE - 1 characters remain, and the line end is
    // added after them.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(LOG_LINE_SIZE - 1, 'a') + "\r\n");
}

TEST(LogDeathTest, FatalExitsWith255)
{
    EXPECT_EXIT(fatal("boom %d", 7), testing::ExitedWithCode(255), "boom 7");
    EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(255), "xmalloc: zero size");
    EXPECT_EXIT(xrealloc(nullptr, 0), testing::ExitedWithCode(255), "xrealloc: zero size");
    EXPECT_EXIT(xfree(nullptr), testing::ExitedWithCode(255), "xfree: NULL pointer given as argument");
}

TEST(Atomicio, WholeTransferAndEndOfFileAfterPartialData)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char out[6] = "hello";
    EXPECT_EQ(atomicio(write_operation, fds[1], out, 5), 5);
    // The write end must be closed first: the read below asks for 10 bytes, and with the pipe
    // still open it would wait for the missing five.
    close(fds[1]);
    char in[10];
    // Five bytes are there, then end of file: the partial count is not reported.
    EXPECT_EQ(atomicio(read, fds[0], in, sizeof in), 0);
    close(fds[0]);
    // The bytes that arrived are in the buffer although 0 was returned.
    EXPECT_EQ(std::string(in, 5), "hello");
}

TEST(Atomicio, ErrorIsReported)
{
    char c;
    // Descriptor -1 is never open, so read fails at once; the result of -1 keeps an error apart
    // from the 0 of end of file.
    EXPECT_EQ(atomicio(read, -1, &c, 1), -1);
}

TEST(Entropy, RandomBytesAndSeeding)
{
    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_EQ(read_random_bytes(a, sizeof a), 1);
    EXPECT_EQ(read_random_bytes(b, sizeof b), 1);
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), 32), std::string(reinterpret_cast<char *>(b), 32));
    // The test takes no result from either call; getting past both of them is the check.
    seed_random_generator();
    check_crypto_library_version();
}

TEST(Entropy, VersionCompatibility)
{
    // The order of the two versions matters: 0x30000100 built with 0x30000160 running is accepted,
    // and the same two swapped are refused.
    struct {
        unsigned long built, runtime;
        int ok;
    } cases[] = {
        {0x30000160UL, 0x30000160UL, 1},  // exact match
        {0x30000100UL, 0x30000160UL, 1},  // newer patch release at run time
        {0x30000100UL, 0x30200000UL, 1},  // newer minor release, same major
        {0x30000160UL, 0x30000100UL, 0},  // older library than the headers
        {0x30000160UL, 0x1010117fUL, 0},  // other major version
        {0x1010117fUL, 0x30000160UL, 0}, {0x0090601fUL, 0x0090602fUL, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(crypto_versions_compatible(c.built, c.runtime), c.ok) << std::hex << c.built << " " << c.runtime;
}
