// The state file's text and its locked reading and rewriting.
#include "statefile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(StatefileTest, FormatsAndParsesTheThreeLines)
{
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
    EXPECT_EQ(vclock_state_format(&st, buf, 20), 0u);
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
    ASSERT_EQ(vclock_state_create(path, &st), 0);
    ASSERT_EQ(vclock_state_update(path, add_five, nullptr), 0);
    EXPECT_EQ(vclock_state_update(path, decline, nullptr), 1);
    vclock_state back;
    ASSERT_EQ(vclock_state_read(path, &back), 0);
    EXPECT_EQ(back.offset_ns, 1005000000);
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
