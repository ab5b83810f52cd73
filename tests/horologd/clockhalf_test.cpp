// Tests of the clock process's requests: the complete check of each
// request (a refused one applies nothing), the answers to good ones, and
// the reports of a master whose clock step fails. The clock seam is the
// fake one: steps, slews and date records are only recorded.
#include <gtest/gtest.h>

#include "clockhalf.h"
#include "clockmsg.h"
#include "fakes.h"
#include "hosttable.h"
#include "mastering.h"
#include "readmsg.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

class ClockHalfTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_reset();
    }
};

std::vector<uint8_t> bytes_of(const clock_request &rq, size_t length = sizeof(clock_request))
{
    // One byte more than asked for, so that data() is never null.
    std::vector<uint8_t> b(length + 1, 0);
    std::memcpy(b.data(), &rq, length < sizeof rq ? length : sizeof rq);
    b.resize(length);
    return b;
}

TEST_F(ClockHalfTest, RefusesEveryMalformedRequestAndAppliesNothing)
{
    struct Case {
        const char *what;
        clock_request rq;
        size_t length;
    };
    const Case cases[] = {
        {"empty", {CLOCK_SLEW, 0, 1, 0}, 0},
        {"one byte short", {CLOCK_SLEW, 0, 1, 0}, sizeof(clock_request) - 1},
        {"one byte long", {CLOCK_SLEW, 0, 1, 0}, sizeof(clock_request) + 1},
        {"type 0", {0, 0, 1, 0}, sizeof(clock_request)},
        {"type 5", {5, 0, 1, 0}, sizeof(clock_request)},
        {"type 0xffffffff", {0xffffffffu, 0, 1, 0}, sizeof(clock_request)},
        {"padding not zero", {CLOCK_SLEW, 1, 1, 0}, sizeof(clock_request)},
        {"slew with 1000000 us", {CLOCK_SLEW, 0, 0, 1000000}, sizeof(clock_request)},
        {"slew with 0x7fffffff us", {CLOCK_SLEW, 0, 0, 0x7fffffff}, sizeof(clock_request)},
        {"slew with -1 us", {CLOCK_SLEW, 0, 0, -1}, sizeof(clock_request)},
        {"step with 1000000 us", {CLOCK_STEP, 0, 1700000000, 1000000}, sizeof(clock_request)},
        {"step before the epoch", {CLOCK_STEP, 0, -1, 0}, sizeof(clock_request)},
        {"dated step with -5 us", {CLOCK_STEP_DATED, 0, 1700000000, -5}, sizeof(clock_request)},
        {"dated step before the epoch", {CLOCK_STEP_DATED, 0, -86400, 0}, sizeof(clock_request)},
        {"trace opening with a time", {CLOCK_OPEN_TRACE, 0, 1, 0}, sizeof(clock_request)},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> b = bytes_of(c.rq, c.length);
        clock_reply reply;
        int fd = 7;
        clock_half_answer(b.data(), b.size(), &reply, &fd);
        EXPECT_EQ(reply.result, -1) << c.what;
        EXPECT_EQ(reply.error, EINVAL) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
    }
    EXPECT_TRUE(fake_clock_adjusts.empty());
    EXPECT_TRUE(fake_clock_sets.empty());
    EXPECT_TRUE(fake_step_records.empty());
    EXPECT_EQ(fake_trace_opens, 0);
}

TEST_F(ClockHalfTest, AppliesSoundRequestsAndAnswersWithTheResult)
{
    clock_reply reply;
    int fd;
    // A slew of -1.5 s, answered with the outstanding slew it replaced.
    fake_clock_outstanding = {0, 250000};
    std::vector<uint8_t> b = bytes_of({CLOCK_SLEW, 0, -2, 500000});
    clock_half_answer(b.data(), b.size(), &reply, &fd);
    EXPECT_EQ(reply.type, CLOCK_SLEW);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.sec, 0);
    EXPECT_EQ(reply.usec, 250000);
    ASSERT_EQ(fake_clock_adjusts.size(), 1u);
    EXPECT_EQ(fake_clock_adjusts[0].tv_sec, -2);
    EXPECT_EQ(fake_clock_adjusts[0].tv_usec, 500000);

    // A step far beyond 2038 is in range for a timeval.
    b = bytes_of({CLOCK_STEP, 0, 4000000000LL, 999999});
    clock_half_answer(b.data(), b.size(), &reply, &fd);
    EXPECT_EQ(reply.result, 0);
    ASSERT_EQ(fake_clock_sets.size(), 1u);
    EXPECT_EQ(fake_clock_sets[0].tv_sec, 4000000000LL);
    EXPECT_TRUE(fake_step_records.empty());

    b = bytes_of({CLOCK_STEP_DATED, 0, 1700000100, 0});
    clock_half_answer(b.data(), b.size(), &reply, &fd);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(fake_step_records, (std::vector<std::string>{"|", "}"}));

    // A step that fails is answered with its errno, without date records.
    fake_step_records.clear();
    fake_clock_step_errno = EPERM;
    clock_half_answer(b.data(), b.size(), &reply, &fd);
    EXPECT_EQ(reply.result, -1);
    EXPECT_EQ(reply.error, EPERM);
    EXPECT_TRUE(fake_step_records.empty());

    b = bytes_of({CLOCK_OPEN_TRACE, 0, 0, 0});
    clock_half_answer(b.data(), b.size(), &reply, &fd);
    EXPECT_EQ(reply.result, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(ClockHalfTest, AnAnswerIsReadOnlyForItsRequest)
{
    clock_reply good = {CLOCK_SLEW, 0, 0, 0, 0, 5};
    clock_reply out;
    uint8_t b[sizeof good + 1];
    std::memcpy(b, &good, sizeof good);
    EXPECT_EQ(clock_reply_read(b, sizeof good, CLOCK_SLEW, &out), 1);
    EXPECT_EQ(clock_reply_read(b, sizeof good, CLOCK_STEP, &out), 0);
    EXPECT_EQ(clock_reply_read(b, sizeof good - 1, CLOCK_SLEW, &out), 0);
    EXPECT_EQ(clock_reply_read(b, sizeof good + 1, CLOCK_SLEW, &out), 0);
    clock_reply bad = good;
    bad.result = 1;
    std::memcpy(b, &bad, sizeof bad);
    EXPECT_EQ(clock_reply_read(b, sizeof bad, CLOCK_SLEW, &out), 0);
}

// Has the master, asked by alpha to move the date by seconds, logged the
// failed call's error, and has it logged a date change?
struct date_change_logs {
    bool error;
    bool change;
};
static date_change_logs move_date_as_asked(int seconds, const char *failed_call)
{
    tsp_received got{};
    got.msg.type = TSP_SETDATE;
    got.msg.time.tv_sec = static_cast<int32_t>(fake_now.tv_sec + seconds);
    got.msg.time.tv_usec = 0;
    std::strcpy(got.msg.name, "alpha");
    got.from.sin_family = AF_INET;
    got.recv_time = fake_now;
    master_date_change(&got);
    date_change_logs seen{false, false};
    for (const std::string &l : fake_log_lines) {
        seen.error |= l == std::to_string(LOG_ERR) + " " + failed_call + ": " + std::strerror(EPERM);
        seen.change |= l.find("date changed") != std::string::npos;
    }
    return seen;
}

// A master asked by a trusted host to move the date by a minute, while the
// clock cannot be stepped: the error is logged, no date change is logged and
// no date record is written.
TEST_F(ClockHalfTest, AMasterWhoseStepFailsReportsItAndLogsNoDateChange)
{
    fake_clock_step_errno = EPERM;
    date_change_logs seen = move_date_as_asked(60, "settimeofday");
    EXPECT_TRUE(seen.error);
    EXPECT_FALSE(seen.change);
    EXPECT_TRUE(fake_step_records.empty());
    EXPECT_TRUE(fake_clock_sets.empty());
}

// The same for a date moved by 5 s, which the master slews instead of
// stepping: a failed slew is logged and no date change is.
TEST_F(ClockHalfTest, AMasterWhoseSlewFailsReportsItAndLogsNoDateChange)
{
    init_own_entry("alpha");
    fake_clock_slew_errno = EPERM;
    date_change_logs seen = move_date_as_asked(5, "adjtime");
    EXPECT_TRUE(seen.error);
    EXPECT_FALSE(seen.change);
    EXPECT_TRUE(fake_clock_adjusts.empty());
}

}  // namespace
