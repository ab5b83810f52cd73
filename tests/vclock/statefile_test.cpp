// The state file's text and its locked reading and rewriting.
#include "statefile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include <unistd.h>

// Checks that a clock record survives the trip to text and back, that malformed text is refused,
// and that a state file can be created, updated and read. The text cases work on a buffer with an
// explicit length, the file cases on a temporary path from mkstemp that is unlinked at the end.
// Updates go through a callback whose return value decides the outcome: 0 stores the changed
// record, 1 leaves the file as it was.
TEST(StatefileTest, FormatsAndParsesTheThreeLines)
{
    // The extremes of int64_t must survive; the smallest is written as a subtraction because its
    // magnitude does not fit a signed literal. The rate fields keep their defaults, so only three
    // lines are expected.
    vclock_state st = {-250000000, 9223372036854775807, -9223372036854775807 - 1};
    char buf[VCLOCK_STATE_MAX];
    size_t n = vclock_state_format(&st, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "offset_ns -250000000\npending_ns 9223372036854775807\n"
                                   "since_ns -9223372036854775808\n");
    vclock_state back = {};
    ASSERT_EQ(vclock_state_parse(buf, n, &back), 1);
    EXPECT_EQ(back.offset_ns, st.offset_ns);
    EXPECT_EQ(back.pending_ns, st.pending_ns);
    EXPECT_EQ(back.since_ns, st.since_ns);
    // The record needs more than 20 bytes, so the result is 0 and not the length of a partial
    // record.
    EXPECT_EQ(vclock_state_format(&st, buf, 20), 0u);
}

// A clock whose rate was changed carries four lines more; one back at the
// nominal rate with no slew running drops them again.
TEST(StatefileTest, FormatsAndParsesTheRateLines)
{
    vclock_state st = {1, 2, 3};
    st.tick_us = 10833;
    st.freq = -32768000;
    st.slew_base = 65536;
    st.slew_start_ns = 123;
    char buf[VCLOCK_STATE_MAX];
    size_t n = vclock_state_format(&st, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "offset_ns 1\npending_ns 2\nsince_ns 3\n"
                                   "tick_us 10833\nfreq -32768000\nslew_base 65536\nslew_start_ns 123\n");
    vclock_state back = {};
    ASSERT_EQ(vclock_state_parse(buf, n, &back), 1);
    EXPECT_EQ(back.tick_us, 10833);
    EXPECT_EQ(back.freq, -32768000);
    EXPECT_EQ(back.slew_base, 65536);
    EXPECT_EQ(back.slew_start_ns, 123);
    const char *three = "offset_ns 1\npending_ns 2\nsince_ns 3\n";
    // back still holds the rate fields of the longer record, so this shows that the parser resets
    // them when the four lines are absent.
    ASSERT_EQ(vclock_state_parse(three, strlen(three), &back), 1);
    EXPECT_EQ(back.tick_us, TICK_US_NOMINAL);
    EXPECT_EQ(back.freq, 0);
    EXPECT_EQ(back.slew_start_ns, -1);
    // slew_base stays at 65536 here: with nominal tick, zero frequency and no slew running, it
    // does not bring the four lines back.
    st.tick_us = TICK_US_NOMINAL;
    st.freq = 0;
    st.slew_start_ns = -1;
    EXPECT_EQ(vclock_state_format(&st, buf, sizeof buf), strlen(three));
    // The rate lines come all together, in order and with a final newline, or not at all.
    const char *partial[] = {
        "offset_ns 1\npending_ns 2\nsince_ns 3\ntick_us 10000\n",
        "offset_ns 1\npending_ns 2\nsince_ns 3\ntick_us 10000\nfreq 0\nslew_base 0\nslew_start_ns -1",
        "offset_ns 1\npending_ns 2\nsince_ns 3\nfreq 0\ntick_us 10000\nslew_base 0\nslew_start_ns -1\n",
    };
    for (const char *t : partial)
        EXPECT_EQ(vclock_state_parse(t, strlen(t), &back), 0) << t;
}

// Each event is one line, appended.
TEST(StatefileTest, AppendsEventLines)
{
    char path[] = "/tmp/vclock-events-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    vclock_event a = {0, -3000000, 5, 5};
    // The span from 10 to 6000000010 is six seconds, in which a rate of 83300 ppm gains 499800000
    // ns.
    vclock_event f = {1, 499800000, 10, 6000000010};
    ASSERT_EQ(vclock_event_append(path, &a), 0);
    ASSERT_EQ(vclock_event_append(path, &f), 0);
    char text[256] = {};
    FILE *in = fopen(path, "r");
    ASSERT_NE(in, nullptr);
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    EXPECT_EQ(std::string(text, n), "adjtime -3000000 5 5\nfrequency 499800000 10 6000000010\n");
    unlink(path);
}

TEST(StatefileTest, RefusesMalformedText)
{
    const char *bad[] = {
        "",
        "offset_ns 1\npending_ns 2\n",                                // a field missing
        "offset_ns 1\npending_ns 2\nsince_ns 3",                      // no final newline
        "offset_ns 1\npending_ns 2\nsince_ns 3\nextra 4\n",           // bytes after the record
        "pending_ns 2\noffset_ns 1\nsince_ns 3\n",                    // out of order
        "offset_ns  1\npending_ns 2\nsince_ns 3\n",                   // two spaces
        "offset_ns -\npending_ns 2\nsince_ns 3\n",                    // no digits
        "offset_ns 9223372036854775808\npending_ns 2\nsince_ns 3\n",  // overflow
        "offset_ns 1x\npending_ns 2\nsince_ns 3\n",
    };
    for (const char *t : bad) {
        vclock_state st;
        EXPECT_EQ(vclock_state_parse(t, strlen(t), &st), 0) << t;
    }
    // The parser never reads past the length it is given.
    const char *good = "offset_ns 1\npending_ns 2\nsince_ns 3\n";
    vclock_state st;
    // The newline still sits in memory just past the given length, so a parser that overran it
    // would wrongly accept this text.
    EXPECT_EQ(vclock_state_parse(good, strlen(good) - 1, &st), 0);
    EXPECT_EQ(vclock_state_parse(good, strlen(good), &st), 1);
}

// Adds 5 ms to the offset.
static int add_five(vclock_state *st, int64_t, void *)
{
    st->offset_ns += 5000000;
    return 0;
}

// Declines to change anything.
static int decline(vclock_state *st, int64_t, void *)
{
    // Changes the record before refusing, so a caller that stored it anyway would leave an offset
    // of 0 in the file.
    st->offset_ns = 0;
    return 1;
}

TEST(StatefileTest, CreatesReadsAndUpdatesAFile)
{
    char path[] = "/tmp/vclock-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    vclock_state st = {1000000000, 0, 0};
    // mkstemp has already made an empty file, so creation has to work on an existing path.
    ASSERT_EQ(vclock_state_create(path, &st), 0);
    ASSERT_EQ(vclock_state_update(path, add_five, nullptr), 0);
    EXPECT_EQ(vclock_state_update(path, decline, nullptr), 1);
    vclock_state back;
    ASSERT_EQ(vclock_state_read(path, &back), 0);
    EXPECT_EQ(back.offset_ns, 1005000000);
    // With no slew pending and the rate nominal, the current offset equals the stored one at
    // whatever monotonic time it is read.
    int64_t off = 0;
    ASSERT_EQ(vclock_current_offset(path, &off), 0);
    EXPECT_EQ(off, 1005000000);

    FILE *f = fopen(path, "w");
    fputs("offset_ns 1\n", f);
    fclose(f);
    EXPECT_EQ(vclock_state_read(path, &back), -EINVAL);
    EXPECT_EQ(vclock_state_update(path, add_five, nullptr), -EINVAL);
    unlink(path);
    errno = 1234;
    EXPECT_EQ(vclock_state_read(path, &back), -ENOENT);
    EXPECT_EQ(errno, 1234);  // the caller's errno survives
}
