// The fast slew on fake time and a fake kernel clock.
#include "slew.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

constexpr int64_t S = 1000000000;
constexpr int64_t MS = 1000000;

// A kernel clock: its offset from the fake monotonic time grows with the
// tick beyond the nominal one (100 ppm a microsecond) and with the gradual
// adjustment, at 500 us a second, as the kernel's.
struct fake_kernel_clock {
    long tick = SLEW_TICK_NOMINAL;
    int64_t now = 0;          // fake monotonic time
    int64_t offset = 0;       // clock minus monotonic time
    int64_t gradual_ns = 0;   // outstanding gradual adjustment
    int refuse = 0;           // errno every setting call fails with, 0: none
    int tick_sets = 0;
    int gradual_sets = 0;     // amounts handed to the gradual adjustment
};

fake_kernel_clock kc;

// Moves fake time on by dt, in steps of a millisecond so that the gradual
// adjustment's rate and the clock's are followed closely.
void advance(int64_t dt)
{
    while (dt > 0) {
        int64_t step = dt < MS ? dt : MS;
        kc.offset += step * (kc.tick - SLEW_TICK_NOMINAL) / 10000;
        int64_t g = step / 2000;
        if (kc.gradual_ns > 0) {
            g = g < kc.gradual_ns ? g : kc.gradual_ns;
        } else {
            g = -g > kc.gradual_ns ? -g : kc.gradual_ns;
        }
        kc.offset += g;
        kc.gradual_ns -= g;
        kc.now += step;
        dt -= step;
    }
}

// The clock as programs read it.
int64_t reading()
{
    return kc.now + kc.offset;
}

int read_tick(long *tick)
{
    *tick = kc.tick;
    return 0;
}

// Takes what the kernel takes: 9000..11000 us.
int set_tick(long tick)
{
    if (kc.refuse) {
        errno = kc.refuse;
        return -1;
    }
    EXPECT_GE(tick, 9000);
    EXPECT_LE(tick, 11000);
    kc.tick = tick;
    kc.tick_sets++;
    return 0;
}

int gradual(const timeval *delta, timeval *old)
{
    if (kc.refuse && delta) {
        errno = kc.refuse;
        return -1;
    }
    if (old) {
        int64_t us = kc.gradual_ns / 1000;
        old->tv_sec = static_cast<time_t>(us / 1000000);
        old->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    if (delta) {
        kc.gradual_ns = (int64_t{delta->tv_sec} * 1000000 + delta->tv_usec) * 1000;
        kc.gradual_sets++;
    }
    return 0;
}

const slew_kernel kernel = {read_tick, set_tick, gradual};

class SlewTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kc = fake_kernel_clock{};
        s = slew_state{};
    }
    // Runs fake time on by `span` in 10 ms waits, serving the deadline as a
    // loop's wait does; checks that the clock never reads backwards.
    void run_for(int64_t span)
    {
        int64_t until = kc.now + span;
        int64_t last = reading();
        while (kc.now < until) {
            int64_t next = kc.now + 10 * MS;
            int64_t d = slew_deadline(&s);
            if (d >= 0 && d < next)
                next = d;
            if (next > until)
                next = until;
            advance(next - kc.now);
            EXPECT_EQ(slew_serve(&s, &kernel, kc.now), 0);
            EXPECT_GE(reading(), last) << "clock went back at " << kc.now;
            last = reading();
            if (s.running)
                ended_at = -1;
            else if (ended_at < 0)
                ended_at = kc.now;
        }
    }
    slew_state s{};
    int64_t ended_at = -1;
};

// +500 ms: at the top rate, done in about 6 s, the clock moving forward only,
// landing exactly and the tick back at the nominal one.
TEST_F(SlewTest, HalfASecondEndsWithinSixSecondsMonotonic)
{
    int64_t old = 99;
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, &old), 0);
    EXPECT_EQ(old, 0);
    EXPECT_GT(slew_deadline(&s), 5900 * MS);
    EXPECT_LE(slew_deadline(&s), 6100 * MS);
    EXPECT_EQ(kc.tick, 10833);  // 83300 ppm
    run_for(3 * S);
    EXPECT_NEAR(static_cast<double>(slew_remaining_ns(&s, kc.now)), 250.1 * MS, 0.001 * MS);
    run_for(7 * S);
    ASSERT_GE(ended_at, 0);
    EXPECT_LE(ended_at, 6100 * MS);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_NEAR(static_cast<double>(kc.offset), 500.0 * MS, 2);
    EXPECT_EQ(kc.gradual_ns, 0);
    EXPECT_EQ(kc.tick_sets, 2);    // one slew: started and ended
    EXPECT_EQ(kc.gradual_sets, 0);  // served on time: nothing left over
}

struct SpanCase {
    int64_t delta_ns;
    long tick;          // while it runs
    int64_t span_ns;    // how long it runs
};

// The rate is whole microseconds of tick, the least that ends a correction
// within a second, at most 833 (83300 ppm); the span is what that rate
// needs, so every correction lands exactly, in either direction, with
// nothing left to the gradual adjustment.
TEST_F(SlewTest, EachCorrectionEndsOnTimeAndLandsExactly)
{
    const SpanCase cases[] = {
        {1000, 10001, 10 * MS},                      // the smallest: 100 ppm for 10 ms
        {156000, 10002, 780 * MS},                   // a trimmed correction under one tick
        {-3 * MS, 9970, 1 * S},
        {83300 * 1000, 10833, 1 * S},                // exactly a second at the top rate
        {83333 * 1000, 10833, 1000396158},           // just beyond: a little over a second
        {-500 * MS, 9167, 6002400960},               // about 6 s
        {9995 * MS, 10833, 119987995198},            // the largest slewed, not stepped: 2 minutes
        {-9995 * MS, 9167, 119987995198},
    };
    for (const SpanCase &c : cases) {
        SetUp();
        ASSERT_EQ(slew_start(&s, &kernel, 0, c.delta_ns, nullptr), 0);
        EXPECT_EQ(kc.tick, c.tick) << c.delta_ns;
        EXPECT_EQ(slew_deadline(&s), c.span_ns) << c.delta_ns;
        EXPECT_LE(c.span_ns, std::max(S, (c.delta_ns < 0 ? -c.delta_ns : c.delta_ns) * 1000000 / 83300))
            << c.delta_ns;
        run_for(c.span_ns + 20 * MS);
        EXPECT_EQ(ended_at, c.span_ns) << c.delta_ns;
        EXPECT_NEAR(static_cast<double>(kc.offset), static_cast<double>(c.delta_ns), 2) << c.delta_ns;
        EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL) << c.delta_ns;
        EXPECT_EQ(kc.gradual_sets, 0) << c.delta_ns;
    }
}

// A deadline served late has moved the clock too far: the slew still ends
// and the gradual adjustment takes the excess back.
TEST_F(SlewTest, ALateDeadlineLeavesTheExcessToTheGradualAdjustment)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    int64_t due = slew_deadline(&s);
    advance(due - 1);
    EXPECT_EQ(slew_serve(&s, &kernel, kc.now), 0);
    EXPECT_TRUE(s.running);  // not yet
    advance(100 * MS + 1);
    EXPECT_EQ(slew_serve(&s, &kernel, kc.now), 0);
    EXPECT_FALSE(s.running);
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), -8.33 * MS, 0.001 * MS);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    advance(20 * S);
    EXPECT_NEAR(static_cast<double>(kc.offset), 500.0 * MS, 1000);
}

// A new correction mid-slew replaces the remainder, which is reported, and
// runs from the nominal rate, not on top of the old slew's.
TEST_F(SlewTest, ANewCorrectionMidSlewReplacesTheRemainder)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(2 * S);
    int64_t old = 0;
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, -100 * MS, &old), 0);
    EXPECT_NEAR(static_cast<double>(old), 500.0 * MS - 2 * 83.3 * MS, 0.001 * MS);
    EXPECT_EQ(kc.tick, 9167);
    int64_t moved = kc.offset;
    run_for(3 * S);
    EXPECT_GE(ended_at, 0);
    EXPECT_LE(ended_at, 2 * S + 1201 * MS);
    EXPECT_NEAR(static_cast<double>(kc.offset), static_cast<double>(moved - 100 * MS), 2);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);

    // A gradual adjustment outstanding is replaced and reported as well, and
    // a correction of nothing ends a running slew.
    kc.gradual_ns = 2 * MS;
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, 300 * MS, &old), 0);
    EXPECT_EQ(old, 2 * MS);
    EXPECT_EQ(kc.gradual_ns, 0);
    run_for(1 * S);
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, 0, &old), 0);
    EXPECT_NEAR(static_cast<double>(old), 300.0 * MS - 83.3 * MS, 0.001 * MS);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_EQ(kc.gradual_ns, 0);
}

// Exit mid-slew: the tick back at the nominal one, the remainder a gradual
// adjustment.
TEST_F(SlewTest, ExitMidSlewLeavesTheRemainderGradual)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(3 * S);
    ASSERT_EQ(slew_finish(&s, &kernel, kc.now), 0);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), 250.1 * MS, 0.001 * MS);
    EXPECT_NEAR(static_cast<double>(kc.offset + kc.gradual_ns), 500.0 * MS, 1000);
    EXPECT_EQ(slew_finish(&s, &kernel, kc.now), 0);  // nothing left to end
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), 250.1 * MS, 0.001 * MS);
}

// A step drops the slew; a kernel that refuses leaves the slew as it stood
// and says why.
TEST_F(SlewTest, StepsDropTheSlewAndRefusalsAreReported)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(1 * S);
    ASSERT_EQ(slew_cancel(&s, &kernel), 0);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_EQ(kc.gradual_ns, 0);

    // Beyond what adjtime takes, refused as adjtime refuses it.
    errno = 0;
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, (SLEW_MAX_SEC + 1) * S, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, -(SLEW_MAX_SEC + 1) * S, nullptr), -1);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, SLEW_MAX_SEC * S + 999999000, nullptr), 0);
    // Over 7 hours at the top rate.
    EXPECT_NEAR(static_cast<double>(slew_deadline(&s) - kc.now), 2145.999999e9 / 0.0833, 0.01e9);
    ASSERT_EQ(slew_cancel(&s, &kernel), 0);

    kc.refuse = EPERM;
    errno = 0;
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, 500 * MS, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, 0, nullptr), -1);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
}

// A slew whose process was killed leaves its tick; the next process resets
// it when it starts, and its own slews end at the nominal tick again,
// whatever the killed one had set.
TEST_F(SlewTest, ATickLeftByAnUnfinishedSlewIsResetAtStart)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(2 * S);
    s = slew_state{};  // killed: nothing ended it
    EXPECT_EQ(kc.tick, 10833);

    long found = 0;
    EXPECT_EQ(slew_reset_left_tick(&kernel, &found), 1);
    EXPECT_EQ(found, 10833);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    int64_t at = kc.offset;
    run_for(10 * S);
    EXPECT_EQ(kc.offset, at);  // at the nominal rate

    ASSERT_EQ(slew_start(&s, &kernel, kc.now, -40 * MS, nullptr), 0);
    run_for(2 * S);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_NEAR(static_cast<double>(kc.offset), static_cast<double>(at - 40 * MS), 2);

    // A nominal tick is left alone; a slow one is reset too; a kernel that
    // refuses says why.
    int sets = kc.tick_sets;
    EXPECT_EQ(slew_reset_left_tick(&kernel, &found), 0);
    EXPECT_EQ(found, SLEW_TICK_NOMINAL);
    EXPECT_EQ(kc.tick_sets, sets);
    kc.tick = 9167;
    EXPECT_EQ(slew_reset_left_tick(&kernel, &found), 1);
    EXPECT_EQ(found, 9167);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    kc.tick = 10001;
    kc.refuse = EPERM;
    errno = 0;
    EXPECT_EQ(slew_reset_left_tick(&kernel, &found), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kc.tick, 10001);
}

}  // namespace
