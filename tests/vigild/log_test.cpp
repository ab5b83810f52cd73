// The log line: levels, truncation and the standard-error format.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>

#include "fake_platform.h"
#include "log.h"
#include "log.h"

namespace
{

TEST(Log, LevelsAndTruncation)
{
    // With no flags set the debug line is dropped, so three calls leave two entries, and the
    // notice is entry 0.
    run_flags = 0;
    fake_log.clear();
    log_line(LOG_DEBUG, "dropped");
    log_line(LOG_NOTICE, "kept %d", 5);
    log_line(LOG_WARNING, "%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(fake_log.size(), 2u);
    EXPECT_EQ(fake_log[0].level, LOG_NOTICE);
    EXPECT_EQ(fake_log[0].text, "kept 5");
    EXPECT_EQ(fake_log[1].text, std::string(1023, 'x'));
}

TEST(Log, StandardErrorFormat)
{
    run_flags = FLAG_NO_DAEMON | FLAG_LOG_STDERR;
    fake_log.clear();
    testing::internal::CaptureStderr();
    log_open();
    log_line(LOG_DEBUG, "New state: %u", 3u);
    std::string err = testing::internal::GetCapturedStderr();
    // The flags are global, so they go back to 0 for the tests that follow.
    run_flags = 0;
    // The fake clock stands at 1000 s after the epoch, the fake pid is 1234.
    EXPECT_EQ(err, "01/01/1970 00:16:40 vigild[1234]: Version 0.3.1 Starting\n"
                   "01/01/1970 00:16:40 vigild[1234]: New state: 3\n");
    // A line written to standard error does not go to the fake log as well.
    EXPECT_TRUE(fake_log.empty());
}

TEST(Log, FatalExitsWithTwoAndCheckedMallocOfZero)
{
    // Null here is the answer for size zero, not a failed allocation, so it does not end the
    // process.
    EXPECT_EQ(checked_malloc(0), nullptr);
    EXPECT_EXIT(log_fatal("malloc failed"), ::testing::ExitedWithCode(2), "");
}

}  // namespace
