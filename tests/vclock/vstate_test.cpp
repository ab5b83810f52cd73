// The virtual clock's slew and step arithmetic.
#include "vstate.h"

#include <gtest/gtest.h>

constexpr int64_t S = NS_PER_SEC;
constexpr int64_t MS = 1000000;

struct SlewCase {
    int64_t pending_ns;
    int64_t elapsed_ns;
    int64_t slewed_ns;
};

// 500 us per second in either direction, never past the adjustment.
TEST(VstateTest, SlewProgressesAtHalfAMillisecondPerSecond)
{
    const SlewCase cases[] = {
        {-250 * MS, 0, 0},
        {-250 * MS, 1 * S, -500000},
        {-250 * MS, 3 * S, -1500000},
        {250 * MS, 2 * S + 1000, 1000000},
        {250 * MS, 1999, 0},  // less than one nanosecond of slew
        {250 * MS, 2000, 1},
        {1 * MS, 2 * S, 1 * MS},    // exactly done
        {1 * MS, 100 * S, 1 * MS},  // done long ago
        {-1 * MS, 100 * S, -1 * MS},
        {0, 100 * S, 0},
        {250 * MS, -5 * S, 0},  // a reading "before" the slew started
    };
    for (const SlewCase &c : cases) {
        vclock_state st = {7 * MS, c.pending_ns, 1000 * S};
        int64_t now = 1000 * S + c.elapsed_ns;
        EXPECT_EQ(vclock_slewed_ns(&st, now), c.slewed_ns) << c.pending_ns << " " << c.elapsed_ns;
        EXPECT_EQ(vclock_offset_ns(&st, now), 7 * MS + c.slewed_ns);
        EXPECT_EQ(vclock_remaining_ns(&st, now), c.pending_ns - c.slewed_ns);
    }
}

// Settling moves the applied part into the offset and leaves the clock alone.
TEST(VstateTest, SettleKeepsTheClockAndTheRate)
{
    vclock_state st = {0, -250 * MS, 10 * S};
    vclock_settle(&st, 14 * S);
    EXPECT_EQ(st.offset_ns, -2 * MS);
    EXPECT_EQ(st.pending_ns, -248 * MS);
    EXPECT_EQ(st.since_ns, 14 * S);
    EXPECT_EQ(vclock_offset_ns(&st, 16 * S), -3 * MS);
    vclock_settle(&st, 12 * S);  // an earlier time changes nothing
    EXPECT_EQ(st.offset_ns, -2 * MS);
    EXPECT_EQ(st.since_ns, 14 * S);
}

// A new adjustment replaces the outstanding one, which is handed back.
TEST(VstateTest, NewSlewReplacesTheOutstandingOne)
{
    vclock_state st = {100 * MS, 0, 0};
    int64_t old = 99;
    vclock_slew(&st, 5 * S, -250 * MS, &old);
    EXPECT_EQ(old, 0);
    vclock_slew(&st, 9 * S, 3 * MS, &old);
    EXPECT_EQ(old, -248 * MS);
    EXPECT_EQ(st.offset_ns, 98 * MS);
    EXPECT_EQ(vclock_offset_ns(&st, 15 * S), 101 * MS);
    EXPECT_EQ(vclock_remaining_ns(&st, 15 * S), 0);
    vclock_slew(&st, 20 * S, 0, nullptr);
    EXPECT_EQ(vclock_offset_ns(&st, 30 * S), 101 * MS);
}

// Steps end any slew; the part already applied stays.
TEST(VstateTest, StepsCancelTheSlew)
{
    vclock_state st = {0, 10 * MS, 0};
    vclock_step_by(&st, 2 * S, 5 * S);
    EXPECT_EQ(st.offset_ns, 5 * S + 1 * MS);
    EXPECT_EQ(vclock_remaining_ns(&st, 100 * S), 0);

    st = {0, 10 * MS, 0};
    vclock_step_to(&st, 2 * S, 1700000000 * S, 1700000250 * S + 5);
    EXPECT_EQ(st.offset_ns, 250 * S + 5);
    EXPECT_EQ(vclock_offset_ns(&st, 100 * S), 250 * S + 5);
}

// Tick and frequency make the clock run fast or slow: a microsecond of tick
// is 100 ppm, 65536 frequency units one ppm, and they add up.
TEST(VstateTest, RateGainsAtTickAndFrequency)
{
    struct RateCase {
        int64_t tick_us;
        int64_t freq;
        int64_t elapsed_ns;
        int64_t gain_ns;
    };
    const RateCase cases[] = {
        {10000, 0, 100 * S, 0},
        {10833, 0, 6 * S, 499800 * 1000},           // 83300 ppm for 6 s
        {9167, 0, 6 * S, -499800 * 1000},
        {10000, 65536, 1 * S, 1000},                // 1 ppm
        {10000, -500 * 65536, 2 * S, -1 * MS},      // 500 ppm slow
        {10001, -65536, 1 * S, 99000},              // 100 ppm - 1 ppm
        {11000, FREQ_MAX, 900 * S, 9045 * 10 * MS},  // no overflow at the limits for 15 minutes
        {10833, 0, -1 * S, 0},                      // a reading "before" the record
    };
    for (const RateCase &c : cases) {
        vclock_state st = {5 * MS, 0, 50 * S};
        st.tick_us = c.tick_us;
        st.freq = c.freq;
        EXPECT_EQ(vclock_rate_gain_ns(&st, 50 * S + c.elapsed_ns), c.gain_ns) << c.tick_us << " " << c.freq;
        int64_t gain = c.elapsed_ns > 0 ? c.gain_ns : 0;
        EXPECT_EQ(vclock_offset_ns(&st, 50 * S + c.elapsed_ns), 5 * MS + gain);
    }
}

// A frequency slew runs from the rate's change until it returns or changes
// again; each such span is one event with what it moved the clock.
TEST(VstateTest, FrequencySlewsAreEventsOfWhatTheyMoved)
{
    vclock_state st = {0, 0, 10 * S};
    vclock_event ev = {};
    EXPECT_EQ(vclock_set_rate(&st, 10 * S, 10833, 0, &ev), 0);  // 83300 ppm from 10 s
    EXPECT_EQ(st.slew_start_ns, 10 * S);
    EXPECT_EQ(vclock_offset_ns(&st, 12 * S), 166600 * 1000);
    // Replaced at 12 s by a slow one: the first span ends there.
    ASSERT_EQ(vclock_set_rate(&st, 12 * S, 9900, 0, &ev), 1);
    EXPECT_EQ(ev.frequency, 1);
    EXPECT_EQ(ev.amount_ns, 166600 * 1000);
    EXPECT_EQ(ev.start_ns, 10 * S);
    EXPECT_EQ(ev.end_ns, 12 * S);
    EXPECT_EQ(st.offset_ns, 166600 * 1000);
    // Back at the rate the slews started from: the second span ends, no new one.
    ASSERT_EQ(vclock_set_rate(&st, 13 * S, 10000, 0, &ev), 1);
    EXPECT_EQ(ev.amount_ns, -10 * MS);
    EXPECT_EQ(ev.start_ns, 12 * S);
    EXPECT_EQ(st.slew_start_ns, -1);
    EXPECT_EQ(vclock_offset_ns(&st, 20 * S), 156600 * 1000);
    EXPECT_EQ(vclock_set_rate(&st, 14 * S, 10000, 0, &ev), 0);

    // A slew is measured from its own starting rate, not from nominal.
    st = {0, 0, 0};
    st.freq = 100 * 65536;
    ASSERT_EQ(vclock_set_rate(&st, 1 * S, 10010, 100 * 65536, &ev), 0);
    ASSERT_EQ(vclock_set_rate(&st, 3 * S, 10000, 100 * 65536, &ev), 1);
    EXPECT_EQ(ev.amount_ns, 2 * MS);
    EXPECT_EQ(vclock_offset_ns(&st, 3 * S), 2 * MS + 300000);

    // Steps keep the rate, as kernel clock steps keep the frequency.
    st = {0, 10 * MS, 0};
    vclock_set_rate(&st, 0, 10100, 0, nullptr);
    vclock_step_by(&st, 1 * S, 1 * S);
    EXPECT_EQ(st.tick_us, 10100);
    EXPECT_EQ(vclock_offset_ns(&st, 2 * S), 1 * S + 20 * MS + 500000);
}

struct MidnightCase {
    int64_t epoch_ns;
    uint32_t ms;
};

TEST(VstateTest, MillisecondsSinceMidnight)
{
    const MidnightCase cases[] = {
        {0, 0},
        {999999, 0},
        {1000000, 1},
        {86399 * S + 999 * MS + 999999, 86399999},
        {86400 * S, 0},
        {1797800000 * S + 123456789, (1797800000 % 86400) * 1000 + 123},
        {-1, 86399999},
        {-1 * MS, 86399999},
        {-1 * MS - 1, 86399998},
    };
    for (const MidnightCase &c : cases)
        EXPECT_EQ(vclock_ms_since_midnight(c.epoch_ns), c.ms) << c.epoch_ns;
}
