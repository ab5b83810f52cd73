// Time values and milliseconds.
#include "timeval.h"

#include <gtest/gtest.h>

namespace
{

struct ms_case {
    int32_t ms;
    long sec, usec;
};

// Results are multiples of 5 ms with microseconds never negative: -2 rounds to -5 ms, held as -1 s
// plus 995000 us. The last row rounds up to 2147483650 ms, more than an int32_t holds, so the
// rounded value cannot be kept in one.
const ms_case MS_CASES[] = {
    {0, 0, 0},
    {1, 0, 0},
    {2, 0, 5000},
    {-1, 0, 0},
    {-2, -1, 995000},
    {-1500, -2, 500000},
    {9999, 10, 0},
    {1234, 1, 235000},
    {1231, 1, 230000},
    {-1000, -1, 0},
    {-1001, -1, 0},
    {-1003, -2, 995000},
    {2147483647, 2147483, 650000},
};

TEST(Timeval, MsToTimevalRoundsToFiveMs)
{
    for (const ms_case &c : MS_CASES) {
        timeval tv;
        ms_to_timeval(&tv, c.ms);
        EXPECT_EQ(c.sec, tv.tv_sec) << c.ms;
        EXPECT_EQ(c.usec, tv.tv_usec) << c.ms;
    }
}

struct to_ms_case {
    long sec, usec;
    int32_t ms;
};

// Half a millisecond rounds up: 499 us is dropped, 500 us adds one. The pair -2 s and 999999 us is
// -1.000001 s, hence -1000.
const to_ms_case TO_MS_CASES[] = {
    {1, 499, 1000}, {1, 500, 1001}, {0, 0, 0}, {-1, 500000, -500}, {-2, 999999, -1000}, {10, 999500, 11000},
};

TEST(Timeval, TimevalToMsRoundsMicroseconds)
{
    for (const to_ms_case &c : TO_MS_CASES) {
        timeval tv = {c.sec, c.usec};
        EXPECT_EQ(c.ms, timeval_to_ms(&tv)) << c.sec << "." << c.usec;
    }
}

struct arith_case {
    timeval a, b, sum, diff;
};

const arith_case ARITH_CASES[] = {
    {{1, 500000}, {0, 600000}, {2, 100000}, {0, 900000}}, {{0, 0}, {0, 1}, {0, 1}, {-1, 999999}},
    {{-1, 500000}, {-1, 500000}, {-1, 0}, {0, 0}},        {{5, 999999}, {0, 999999}, {6, 999998}, {5, 0}},
    {{3, 0}, {5, 250000}, {8, 250000}, {-3, 750000}},
};

TEST(Timeval, AddAndSubNormalise)
{
    for (const arith_case &c : ARITH_CASES) {
        // timeval_add changes its first argument, so it works on a copy; the subtraction below
        // still needs the original.
        timeval s = c.a;
        timeval_add(&s, &c.b);
        EXPECT_EQ(c.sum.tv_sec, s.tv_sec);
        EXPECT_EQ(c.sum.tv_usec, s.tv_usec);
        timeval d;
        timeval_sub(&d, &c.a, &c.b);
        EXPECT_EQ(c.diff.tv_sec, d.tv_sec);
        EXPECT_EQ(c.diff.tv_usec, d.tv_usec);
    }
}

TEST(Timeval, SubMayOverwriteAnOperand)
{
    timeval a = {4, 100000}, b = {1, 200000};
    timeval_sub(&a, &a, &b);
    EXPECT_EQ(2, a.tv_sec);
    EXPECT_EQ(900000, a.tv_usec);
    timeval c = {4, 100000}, d = {1, 200000};
    // Here the result overwrites the subtrahend: 4.1 - 1.2 = 2.9 s must come out as it does when
    // the first operand is overwritten.
    timeval_sub(&d, &c, &d);
    EXPECT_EQ(2, d.tv_sec);
    EXPECT_EQ(900000, d.tv_usec);
}

}  // namespace
