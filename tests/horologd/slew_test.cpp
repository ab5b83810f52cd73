// The fast slew on fake time and a fake kernel clock.
#include "slew.h"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

constexpr int64_t S = 1000000000;
constexpr int64_t MS = 1000000;

// A kernel clock: its offset from the fake monotonic time grows with tick and
// frequency beyond their starting values and with the gradual adjustment, at
// 500 us a second, as the kernel's.
struct fake_kernel_clock {
    long tick = SLEW_TICK_NOMINAL;
    long freq = 0;
    long start_tick = SLEW_TICK_NOMINAL;
    long start_freq = 0;
    int64_t now = 0;          // fake monotonic time
    int64_t offset = 0;       // clock minus monotonic time
    int64_t gradual_ns = 0;   // outstanding gradual adjustment
    int refuse = 0;           // errno every setting call fails with, 0: none
    int rate_sets = 0;
    int gradual_sets = 0;     // amounts handed to the gradual adjustment
};

fake_kernel_clock kc;

int64_t rate_units(long tick, long freq)
{
    return (int64_t{tick} - SLEW_TICK_NOMINAL) * 100 * SLEW_FREQ_PER_PPM + freq;
}

// Moves fake time on by dt, in steps of a millisecond so that the gradual
// adjustment's rate and the clock's are followed closely.
void advance(int64_t dt)
{
    while (dt > 0) {
        int64_t step = dt < MS ? dt : MS;
        __int128 gain = static_cast<__int128>(step) *
                        (rate_units(kc.tick, kc.freq) - rate_units(kc.start_tick, kc.start_freq));
        kc.offset += static_cast<int64_t>(gain / (SLEW_FREQ_PER_PPM * 1000000));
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

int read_rate(long *tick, long *freq)
{
    *tick = kc.tick;
    *freq = kc.freq;
    return 0;
}

int set_rate(long tick, long freq)
{
    if (kc.refuse) {
        errno = kc.refuse;
        return -1;
    }
    EXPECT_GE(tick, SLEW_TICK_MIN);
    EXPECT_LE(tick, SLEW_TICK_MAX);
    EXPECT_LE(freq < 0 ? -freq : freq, SLEW_FREQ_MAX);
    kc.tick = tick;
    kc.freq = freq;
    kc.rate_sets++;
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

const slew_kernel kernel = {read_rate, set_rate, gradual};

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

// +500 ms: at the top rate, done in about 6 s, the clock moving forward only
// and tick and frequency back where they were.
TEST_F(SlewTest, HalfASecondEndsWithinSixSecondsMonotonic)
{
    kc.tick = kc.start_tick = 10001;
    kc.freq = kc.start_freq = 12 * SLEW_FREQ_PER_PPM + 345;
    int64_t old = 99;
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, &old), 0);
    EXPECT_EQ(old, 0);
    EXPECT_GT(slew_deadline(&s), 5900 * MS);
    EXPECT_LE(slew_deadline(&s), 6100 * MS);
    EXPECT_EQ(kc.tick, 10834);  // 83333 ppm on top of the clock's own rate
    run_for(3 * S);
    EXPECT_NEAR(static_cast<double>(slew_remaining_ns(&s, kc.now)), 250.0 * MS, 0.1 * MS);
    run_for(7 * S);
    ASSERT_GE(ended_at, 0);
    EXPECT_LE(ended_at, 6100 * MS);
    EXPECT_EQ(kc.tick, 10001);
    EXPECT_EQ(kc.freq, 12 * SLEW_FREQ_PER_PPM + 345);
    EXPECT_NEAR(static_cast<double>(kc.offset), 500.0 * MS, 1000);
    EXPECT_EQ(kc.gradual_ns, 0);
    EXPECT_EQ(kc.rate_sets, 2);      // one slew: started and ended
    EXPECT_LE(kc.gradual_sets, 1);   // at most a tail of the deadline's lateness
}

struct SpanCase {
    int64_t delta_ns;
    int64_t max_end_ns;  // max(1 s, |delta| / 83333 ppm), rounded up a little
};

// Every correction ends by max(1 s, |delta| / 83333 ppm) and lands where it
// was asked to, in either direction.
TEST_F(SlewTest, EachCorrectionEndsOnTimeAndLandsExactly)
{
    const SpanCase cases[] = {
        {156000, 1001 * MS},        // a trimmed correction under one tick
        {-3 * MS, 1001 * MS},
        {-500 * MS, 6001 * MS},
        {83333 * 1000, 1001 * MS},  // exactly a second at the top rate
        {9995 * MS, 119941 * MS},   // the largest slewed, not stepped: about 2 minutes
        {-9995 * MS, 119941 * MS},
    };
    for (const SpanCase &c : cases) {
        SetUp();
        ASSERT_EQ(slew_start(&s, &kernel, 0, c.delta_ns, nullptr), 0);
        EXPECT_LE(slew_deadline(&s), c.max_end_ns) << c.delta_ns;
        run_for(c.max_end_ns + 20 * MS);
        EXPECT_GE(ended_at, 0) << c.delta_ns;
        EXPECT_LE(ended_at, c.max_end_ns) << c.delta_ns;
        EXPECT_NEAR(static_cast<double>(kc.offset), static_cast<double>(c.delta_ns), 1000) << c.delta_ns;
        EXPECT_EQ(rate_units(kc.tick, kc.freq), 0) << c.delta_ns;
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
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), -8.3333 * MS, 0.001 * MS);
    EXPECT_EQ(rate_units(kc.tick, kc.freq), 0);
    advance(20 * S);
    EXPECT_NEAR(static_cast<double>(kc.offset), 500.0 * MS, 1000);
}

// A new correction mid-slew replaces the remainder, which is reported, and
// runs from the clock's own rate, not on top of the old slew's.
TEST_F(SlewTest, ANewCorrectionMidSlewReplacesTheRemainder)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(2 * S);
    int64_t old = 0;
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, -100 * MS, &old), 0);
    EXPECT_NEAR(static_cast<double>(old), 500.0 * MS - 2 * 83.333 * MS, 0.01 * MS);
    EXPECT_EQ(kc.tick, 9167);
    int64_t moved = kc.offset;
    run_for(3 * S);
    EXPECT_GE(ended_at, 0);
    EXPECT_LE(ended_at, 2 * S + 1201 * MS);
    EXPECT_NEAR(static_cast<double>(kc.offset), static_cast<double>(moved - 100 * MS), 1000);
    EXPECT_EQ(rate_units(kc.tick, kc.freq), 0);

    // A gradual adjustment outstanding is replaced and reported as well, and
    // a correction of nothing ends a running slew.
    kc.gradual_ns = 2 * MS;
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, 300 * MS, &old), 0);
    EXPECT_EQ(old, 2 * MS);
    EXPECT_EQ(kc.gradual_ns, 0);
    run_for(1 * S);
    ASSERT_EQ(slew_start(&s, &kernel, kc.now, 0, &old), 0);
    EXPECT_NEAR(static_cast<double>(old), 300.0 * MS - 83.333 * MS, 0.01 * MS);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(rate_units(kc.tick, kc.freq), 0);
    EXPECT_EQ(kc.gradual_ns, 0);
}

// Exit mid-slew: tick and frequency back at the base, the remainder a
// gradual adjustment.
TEST_F(SlewTest, ExitMidSlewLeavesTheRemainderGradual)
{
    kc.freq = kc.start_freq = -7 * SLEW_FREQ_PER_PPM;
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(3 * S);
    ASSERT_EQ(slew_finish(&s, &kernel, kc.now), 0);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(kc.tick, SLEW_TICK_NOMINAL);
    EXPECT_EQ(kc.freq, -7 * SLEW_FREQ_PER_PPM);
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), 250.0 * MS, 0.01 * MS);
    EXPECT_NEAR(static_cast<double>(kc.offset + kc.gradual_ns), 500.0 * MS, 1000);
    EXPECT_EQ(slew_finish(&s, &kernel, kc.now), 0);  // nothing left to end
    EXPECT_NEAR(static_cast<double>(kc.gradual_ns), 250.0 * MS, 0.01 * MS);
}

// A step drops the slew; a kernel that refuses leaves the slew as it stood
// and says why.
TEST_F(SlewTest, StepsDropTheSlewAndRefusalsAreReported)
{
    ASSERT_EQ(slew_start(&s, &kernel, 0, 500 * MS, nullptr), 0);
    run_for(1 * S);
    ASSERT_EQ(slew_cancel(&s, &kernel), 0);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(rate_units(kc.tick, kc.freq), 0);
    EXPECT_EQ(kc.gradual_ns, 0);

    // Beyond what adjtime takes, refused as adjtime refuses it.
    errno = 0;
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, (SLEW_MAX_SEC + 1) * S, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, -(SLEW_MAX_SEC + 1) * S, nullptr), -1);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, SLEW_MAX_SEC * S + 999999000, nullptr), 0);
    // Nearly 6 hours 10 minutes at the top rate.
    EXPECT_NEAR(static_cast<double>(slew_deadline(&s) - kc.now), 2145.999999e9 / 0.083333, 0.01e9);
    ASSERT_EQ(slew_cancel(&s, &kernel), 0);

    kc.refuse = EPERM;
    errno = 0;
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, 500 * MS, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(slew_start(&s, &kernel, kc.now, 0, nullptr), -1);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(rate_units(kc.tick, kc.freq), 0);
}

}  // namespace
