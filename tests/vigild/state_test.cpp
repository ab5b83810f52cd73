// The state number: next odd value, file repair and rewriting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_platform.h"
#include "log.h"
#include "state.h"

namespace
{

// Tests next_odd_state on plain values, then runs advance_state_file on a real file in a fresh
// scratch directory and checks local_state, the bytes left on disk, the log, the sync calls and
// the file mode. The fixture resets local_state and fake_log before each test, but not fake_events
// or fake_fsync_errno, so a test that uses those must set and restore them itself.
struct StateFile : ::testing::Test {
    std::string dir;
    std::string path;

    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/vigild-state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/state";
        fake_log.clear();
        local_state = 0;
    }
    void TearDown() override
    {
        unlink(path.c_str());
        // rmdir removes only an empty directory, so a test that may leave another file there must
        // unlink it first.
        rmdir(dir.c_str());
    }
    void write_bytes(const std::string &b)
    {
        std::ofstream(path, std::ios::binary) << b;
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string read_bytes()
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// Least significant byte first: 7 becomes 07 00 00 00.
std::string le32(uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

TEST(NextOddState, Table)
{
    struct c {
        uint32_t old, next;
    };
    // Odd values step by two and even ones by one; 4294967295 + 2 wraps to 1, so the result stays
    // odd and skips 0.
    for (c t : {c{0, 1}, {1, 3}, {2, 3}, {3, 5}, {4, 5}, {4294967294u, 4294967295u}, {4294967295u, 1}})
        EXPECT_EQ(next_odd_state(t.old), t.next) << t.old;
}

TEST_F(StateFile, AdvancesFileContents)
{
    struct c {
        bool exists;
        std::string before;
        uint32_t state;
        std::string after;
        bool warns;
    };
    const c cases[] = {
        {false, "", 1, le32(1), false},
        {true, "", 1, le32(1), false},
        {true, le32(1), 3, le32(3), false},
        {true, le32(2), 3, le32(3), false},
        {true, le32(4294967295u), 1, le32(1), false},
        // Two bytes 07 00: repaired, the number continues from 7.
        {true, std::string("\x07\x00", 2), 9, le32(9), true},
        // Six bytes: the tail stays as it is.
        {true, le32(6) + "xy", 7, le32(7) + "xy", false},
    };
    for (const c &t : cases) {
        // Removes the previous case's file, so that the first row really starts without one.
        unlink(path.c_str());
        if (t.exists)
            write_bytes(t.before);
        local_state = 0;
        fake_log.clear();
        advance_state_file(path.c_str());
        EXPECT_EQ(local_state, t.state);
        EXPECT_EQ(read_bytes(), t.after);
        bool warned = !fake_log.empty() && fake_log[0].text == "Error in status file format...correcting.";
        EXPECT_EQ(warned, t.warns) << t.state;
    }
}

// The new number goes to a new file that is synced, renamed over the old
// one, and the directory synced: the old file is never written in place.
TEST_F(StateFile, ReplacedAtomicallyAndDurably)
{
    write_bytes(le32(5));
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    fake_events.clear();
    advance_state_file(path.c_str());
    EXPECT_EQ(read_bytes(), le32(7));
    const std::vector<std::string> want = {"fsync " + path + ".new", "fsync " + dir};
    EXPECT_EQ(fake_events, want);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The old file still exists while the new one is written, so a replacement must have another
    // inode number.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
    // A number that cannot be made durable is never announced.
    fake_fsync_errno = EIO;
    // The call exits in a child process, which inherits the fsync error set above; its changes to
    // the directory remain visible here.
    EXPECT_EXIT(advance_state_file(path.c_str()), ::testing::ExitedWithCode(2), "");
    fake_fsync_errno = 0;
    // Still 7, not 9: the failed sync must stop the update before the rename.
    EXPECT_EQ(read_bytes(), le32(7));
    // The failed attempt may leave its temporary file, which would make TearDown's rmdir fail.
    unlink((path + ".new").c_str());
}

TEST_F(StateFile, NewFileIsOwnerOnly)
{
    advance_state_file(path.c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFile, UnopenablePathIsFatal)
{
    std::string bad = dir + "/missing/state";
    EXPECT_EXIT(advance_state_file(bad.c_str()), ::testing::ExitedWithCode(2), "");
}

}  // namespace
