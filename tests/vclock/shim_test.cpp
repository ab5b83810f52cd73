// The clock library's entry points, loaded with dlopen and called directly,
// against a state file of the test's own. The test first drops CAP_SYS_TIME
// from its own process, so even a fault of the library could not move the
// machine's clock.
#include "statefile.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

// The library's functions under test.
struct shim_api {
    // Each member has the C library's own signature, so decltype of the member serves as the cast
    // for the matching dlsym result. A new entry point needs a member here, a dlsym line and a
    // place in the null check of SetUpTestSuite.
    int (*gettimeofday)(struct timeval *, void *);
    int (*clock_gettime)(clockid_t, struct timespec *);
    time_t (*time)(time_t *);
    int (*timespec_get)(struct timespec *, int);
    int (*settimeofday)(const struct timeval *, const void *);
    int (*clock_settime)(clockid_t, const struct timespec *);
    int (*adjtime)(const struct timeval *, struct timeval *);
    int (*adjtimex)(struct timex *);
    int (*clock_adjtime)(clockid_t, struct timex *);
};

// Filled once per suite and then shared by the tests, which call through it rather than by plain
// name to reach the loaded library's functions.
static shim_api api;
static bool ready = false;  // capability dropped, library and state file in place
// A writable array, because mkstemp replaces the X characters in place; from then on it holds the
// real file name.
static char state_path[] = "/tmp/vclock-shim-test-XXXXXX";

// Removes CAP_SYS_TIME from the effective, permitted and inheritable sets.
static int drop_sys_time()
{
    // Version 3 of the capability interface passes 64 bits as two 32-bit blocks, hence the array
    // of two below. Pid 0 means the calling thread.
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return 0;
    // The capability number selects a block by division and a bit by remainder: CAP_SYS_TIME is
    // 25, so block 0, bit 25.
    unsigned bit = 1U << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &hdr, data) != 0)
        return 0;
    // The set is read back from the kernel, so the result rests on what is in force and not only
    // on capset's return value.
    if (syscall(SYS_capget, &hdr, data) != 0)
        return 0;
    return (data[CAP_SYS_TIME / 32].effective & bit) == 0;
}

class ShimTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The capability goes before the library is loaded. A failed assertion only leaves this
        // function, with ready still false, and SetUp then fails each test before it calls the
        // library.
        ASSERT_TRUE(drop_sys_time());
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the test's own plain
        // calls are not bound to them. The handle stays open because the pointers in api depend on
        // it.
        void *h = dlopen(VCLOCK_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        api.gettimeofday = reinterpret_cast<decltype(api.gettimeofday)>(dlsym(h, "gettimeofday"));
        api.clock_gettime = reinterpret_cast<decltype(api.clock_gettime)>(dlsym(h, "clock_gettime"));
        api.time = reinterpret_cast<decltype(api.time)>(dlsym(h, "time"));
        api.timespec_get = reinterpret_cast<decltype(api.timespec_get)>(dlsym(h, "timespec_get"));
        api.settimeofday = reinterpret_cast<decltype(api.settimeofday)>(dlsym(h, "settimeofday"));
        api.clock_settime = reinterpret_cast<decltype(api.clock_settime)>(dlsym(h, "clock_settime"));
        api.adjtime = reinterpret_cast<decltype(api.adjtime)>(dlsym(h, "adjtime"));
        api.adjtimex = reinterpret_cast<decltype(api.adjtimex)>(dlsym(h, "adjtimex"));
        api.clock_adjtime = reinterpret_cast<decltype(api.clock_adjtime)>(dlsym(h, "clock_adjtime"));
        ASSERT_TRUE(api.gettimeofday && api.clock_gettime && api.time && api.timespec_get && api.settimeofday &&
                    api.clock_settime && api.adjtime && api.adjtimex && api.clock_adjtime);
        int fd = mkstemp(state_path);
        ASSERT_GE(fd, 0);
        close(fd);
        ready = true;
    }
    static void TearDownTestSuite()
    {
        unlink(state_path);
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready);
        // Every test starts from a clock with no offset and no adjustment outstanding, whatever
        // the test before it left in the file.
        vclock_state st = {0, 0, vclock_real_ns(CLOCK_MONOTONIC)};
        ASSERT_EQ(vclock_state_create(state_path, &st), 0);
        setenv("VCLOCK_STATE", state_path, 1);
    }
    void TearDown() override
    {
        unsetenv("VCLOCK_STATE");
    }
};

// Reads the file directly instead of asking the library, which gives an independent view of what a
// call changed. It uses EXPECT because a fatal assertion cannot be used in a function that returns
// a value; on failure the result is 0.
static int64_t state_offset()
{
    int64_t off = 0;
    EXPECT_EQ(vclock_current_offset(state_path, &off), 0);
    return off;
}

TEST_F(ShimTest, EveryReadingCarriesTheOffset)
{
    vclock_state st = {-3600 * NS_PER_SEC, 0, 0};
    ASSERT_EQ(vclock_state_create(state_path, &st), 0);
    // The kernel's time before and after the readings, shifted by the same hour, brackets what the
    // library may return. No fixed tolerance is needed for the fine clocks.
    int64_t before = vclock_real_ns(CLOCK_REALTIME) - 3600 * NS_PER_SEC;
    struct timeval tv;
    struct timespec ts, coarse, tai, utc;
    ASSERT_EQ(api.gettimeofday(&tv, nullptr), 0);
    ASSERT_EQ(api.clock_gettime(CLOCK_REALTIME, &ts), 0);
    ASSERT_EQ(api.clock_gettime(CLOCK_REALTIME_COARSE, &coarse), 0);
    ASSERT_EQ(api.clock_gettime(CLOCK_TAI, &tai), 0);
    ASSERT_EQ(api.timespec_get(&utc, TIME_UTC), TIME_UTC);
    time_t t = api.time(nullptr);
    int64_t after = vclock_real_ns(CLOCK_REALTIME) - 3600 * NS_PER_SEC;
    int64_t tv_ns = static_cast<int64_t>(tv.tv_sec) * NS_PER_SEC + tv.tv_usec * 1000;
    int64_t ts_ns = static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
    int64_t utc_ns = static_cast<int64_t>(utc.tv_sec) * NS_PER_SEC + utc.tv_nsec;
    int64_t coarse_ns = static_cast<int64_t>(coarse.tv_sec) * NS_PER_SEC + coarse.tv_nsec;
    // A timeval drops up to 999 ns, so the reading may fall just under the lower bound. Truncation
    // never raises it, so the upper bound stays exact.
    EXPECT_TRUE(before - 1000 <= tv_ns && tv_ns <= after);
    EXPECT_TRUE(before <= ts_ns && ts_ns <= after);
    EXPECT_TRUE(before <= utc_ns && utc_ns <= after);
    EXPECT_TRUE(before - 20000000 <= coarse_ns && coarse_ns <= after);  // coarse: a tick behind at most
    EXPECT_TRUE(before / NS_PER_SEC <= t && t <= after / NS_PER_SEC);
    EXPECT_GE(static_cast<int64_t>(tai.tv_sec), before / NS_PER_SEC);  // TAI runs ahead of UTC
    // timespec_get returns the base on success and 0 for a base it does not support.
    EXPECT_EQ(api.timespec_get(&utc, 0), 0);
    // Other clocks are the kernel's own.
    struct timespec mono;
    ASSERT_EQ(api.clock_gettime(CLOCK_MONOTONIC, &mono), 0);
    // Had the offset been applied here too, the difference would be about 3600 s, far beyond this
    // one second.
    EXPECT_LT(std::abs(static_cast<int64_t>(mono.tv_sec) * NS_PER_SEC + mono.tv_nsec - vclock_real_ns(CLOCK_MONOTONIC)),
              NS_PER_SEC);
}

TEST_F(ShimTest, AdjtimeReportsAndReplacesTheOutstandingAdjustment)
{
    // The adjustment is -1.5 s. The nines in old make sure that the zeros checked below were
    // written by the call.
    struct timeval delta = {-1, -500000}, old = {9, 9};
    ASSERT_EQ(api.adjtime(&delta, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);
    // Read only: both fields carry the sign, as the C library reports it.
    ASSERT_EQ(api.adjtime(nullptr, &old), 0);
    EXPECT_EQ(old.tv_sec, -1);
    // The slew is already running, so the remainder has shrunk a little towards zero, by less than
    // 1000 us.
    EXPECT_GT(old.tv_usec, -500000);
    EXPECT_LT(old.tv_usec, -499000);

    struct timex tx = {};
    tx.modes = ADJ_OFFSET_SS_READ;
    ASSERT_EQ(api.adjtimex(&tx), TIME_OK);
    // The same remainder as one count of microseconds: -1 s and -500000 us make -1500000.
    EXPECT_GT(tx.offset, -1500000);
    EXPECT_LT(tx.offset, -1499000);
    tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 2000;
    ASSERT_EQ(api.adjtimex(&tx), TIME_OK);
    // The offset field works both ways: it brought in the new 2000 us and comes back with what was
    // left of the old adjustment.
    EXPECT_LT(tx.offset, -1499000);
    ASSERT_EQ(api.adjtime(nullptr, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    // Near 2000 us shows replacement; added to the old remainder it would be about -1498000 us.
    EXPECT_GT(old.tv_usec, 1900);
    EXPECT_LE(old.tv_usec, 2000);

    struct timeval huge = {2200, 0};
    errno = 0;
    EXPECT_EQ(api.adjtime(&huge, &old), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ShimTest, StepsMoveTheOffsetAndEndTheSlew)
{
    struct timeval delta = {0, 300000};
    ASSERT_EQ(api.adjtime(&delta, nullptr), 0);
    struct timeval tv;
    // The steps are made relative to the library's own reading, so the expected offsets add up
    // through the test: 10 s, then 10 - 30 = -20 s, then -20.5 s.
    api.gettimeofday(&tv, nullptr);
    tv.tv_sec += 10;
    ASSERT_EQ(api.settimeofday(&tv, nullptr), 0);
    // The 5 ms allowance covers the time that passes between reading the clock and setting it, and
    // the part of the slew already done.
    EXPECT_NEAR(static_cast<double>(state_offset()), 10.0 * NS_PER_SEC, 5e6);
    struct timeval old;
    api.adjtime(nullptr, &old);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);

    struct timespec ts;
    api.clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec -= 30;
    ASSERT_EQ(api.clock_settime(CLOCK_REALTIME, &ts), 0);
    EXPECT_NEAR(static_cast<double>(state_offset()), -20.0 * NS_PER_SEC, 5e6);

    struct timex tx = {};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    tx.time.tv_sec = -1;
    // With ADJ_NANO this field counts nanoseconds. It must not be negative, so -0.5 s is written
    // as -1 s plus 500000000 ns.
    tx.time.tv_usec = 500000000;  // -0.5 s
    ASSERT_EQ(api.clock_adjtime(CLOCK_REALTIME, &tx), TIME_OK);
    EXPECT_NEAR(static_cast<double>(state_offset()), -20.5 * NS_PER_SEC, 5e6);
}

// Tick and frequency run the clock fast or slow; a reading reports them; each
// slew of the rate, and each adjtime amount, is one line of the event file.
TEST_F(ShimTest, TickAndFrequencyRunTheClockFastAndAreRecorded)
{
    char events[] = "/tmp/vclock-shim-events-XXXXXX";
    int fd = mkstemp(events);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("VCLOCK_EVENTS", events, 1);
    struct timex tx = {};
    tx.modes = ADJ_TICK | ADJ_FREQUENCY;
    // The nominal tick is 10000 us, so 833 us more per tick is 83300 ppm. The frequency, in units
    // of 1/65536 ppm, adds its capped 500 ppm, 83800 ppm in all.
    tx.tick = 10833;
    tx.freq = 600 * 65536;  // beyond 500 ppm: cut to it
    ASSERT_EQ(api.clock_adjtime(CLOCK_REALTIME, &tx), TIME_OK);
    EXPECT_EQ(tx.tick, 10833);
    EXPECT_EQ(tx.freq, FREQ_MAX);
    // Taken after the rate was set, so the slew's recorded start cannot be later than t0.
    int64_t t0 = vclock_real_ns(CLOCK_MONOTONIC);
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    tx = {};
    tx.modes = ADJ_TICK | ADJ_FREQUENCY;
    // Going back to the nominal rate ends the slew, which fixes the offset and produces the event
    // line.
    tx.tick = 10000;
    tx.freq = 0;
    ASSERT_EQ(api.adjtimex(&tx), TIME_OK);
    int64_t t1 = vclock_real_ns(CLOCK_MONOTONIC);
    // 83800 ppm for the time between the two calls.
    double moved = static_cast<double>(state_offset());
    // The pause alone gives 0.0838 * 0.2 s = 16.76 ms. The upper bound adds 5 ms to the measured
    // time, since the slew began shortly before t0.
    EXPECT_GT(moved, 0.0838 * 0.2 * NS_PER_SEC);
    EXPECT_LT(moved, 0.0838 * static_cast<double>(t1 - t0 + 5000000));
    tx = {};
    ASSERT_EQ(api.adjtimex(&tx), TIME_OK);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.freq, 0);
    struct timeval delta = {0, 2000};
    ASSERT_EQ(api.adjtime(&delta, nullptr), 0);
    unsetenv("VCLOCK_EVENTS");

    char text[512] = {};
    FILE *in = fopen(events, "r");
    ASSERT_NE(in, nullptr);
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    unlink(events);
    long long amount = 0, start = 0, end = 0, amount2 = 0;
    int used = 0;
    // %n stores the number of characters consumed, without counting as a conversion, so used marks
    // where the second line begins.
    ASSERT_EQ(sscanf(text, "frequency %lld %lld %lld\n%n", &amount, &start, &end, &used), 3) << text;
    // Exact equality holds because moved was read after the slew ended and before the adjtime
    // below could add to the offset.
    EXPECT_EQ(static_cast<double>(amount), moved);
    EXPECT_LE(start, t0);
    EXPECT_GE(end, t0);
    ASSERT_EQ(sscanf(text + used, "adjtime %lld", &amount2), 1) << text;
    EXPECT_EQ(amount2, 2000000);
    EXPECT_EQ(std::string(text, n).find("frequency", used), std::string::npos);
}

// The error a failed call left, or 0 when it succeeded.
static int failure(int result)
{
    return result == -1 ? errno : 0;
}

TEST_F(ShimTest, RefusesWhatItDoesNotServe)
{
    struct timeval bad_tv = {0, 1000000};
    struct timeval far = {STEP_SEC_MAX, 0};
    struct timespec bad_ts = {0, NS_PER_SEC};
    // A valid time, so only the choice of clock can cause the refusal.
    struct timespec mono = {1, 0};
    struct timespec before_epoch = {-1, 0};
    struct timex status = {};
    status.modes = ADJ_STATUS;
    struct timex pll = {};
    pll.modes = ADJ_OFFSET;
    struct timex slow_tick = {};
    slow_tick.modes = ADJ_TICK;
    slow_tick.tick = TICK_US_MIN - 1;
    struct timex fast_tick = {};
    fast_tick.modes = ADJ_TICK | ADJ_FREQUENCY;
    fast_tick.tick = TICK_US_MAX + 1;
    struct timex big = {};
    big.modes = ADJ_OFFSET_SINGLESHOT;
    big.offset = 3000L * 1000000;
    struct timex rd = {};
    struct Case {
        const char *what;
        int err;
        int expected;
    };
    // A braced list is evaluated in order, so each entry sees its own errno.
    const Case cases[] = {
        {"settimeofday with 1000000 us", failure(api.settimeofday(&bad_tv, nullptr)), EINVAL},
        {"settimeofday too far ahead", failure(api.settimeofday(&far, nullptr)), EINVAL},
        {"clock_settime with 10^9 ns", failure(api.clock_settime(CLOCK_REALTIME, &bad_ts)), EINVAL},
        {"clock_settime before the epoch", failure(api.clock_settime(CLOCK_REALTIME, &before_epoch)), EINVAL},
        {"clock_settime of the monotonic clock", failure(api.clock_settime(CLOCK_MONOTONIC, &mono)), EINVAL},
        {"a status change", failure(api.adjtimex(&status)), EPERM},
        {"an offset for the phase-locked loop", failure(api.adjtimex(&pll)), EPERM},
        {"a tick below 9000 us", failure(api.adjtimex(&slow_tick)), EINVAL},
        {"a tick above 11000 us", failure(api.adjtimex(&fast_tick)), EINVAL},
        {"a one-shot adjustment of 3000 s", failure(api.adjtimex(&big)), EINVAL},
        {"clock_adjtime of the monotonic clock", failure(api.clock_adjtime(CLOCK_MONOTONIC, &rd)), EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.err, c.expected) << c.what;
    // Checked while the state file is still configured: none of the refused calls may have moved
    // the offset.
    EXPECT_EQ(state_offset(), 0);

    // Without a state file nothing can be set, and the clock reads as the real one.
    unsetenv("VCLOCK_STATE");
    struct timeval tv = {1, 0};
    errno = 0;
    EXPECT_EQ(api.settimeofday(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(api.adjtime(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    api.gettimeofday(&tv, nullptr);
    EXPECT_LT(std::abs(static_cast<int64_t>(tv.tv_sec) - vclock_real_ns(CLOCK_REALTIME) / NS_PER_SEC), 2);
}

TEST_F(ShimTest, TheStepFailureSwitchFailsEveryStepButNoSlew)
{
    // The checks below are EXPECT, not ASSERT, so the test runs on to the unsetenv at its end. An
    // early return would leave the switch set for later tests, as TearDown does not clear it.
    setenv("VCLOCK_STEP_FAILS", "1", 1);
    struct timeval tv;
    api.gettimeofday(&tv, nullptr);
    tv.tv_sec += 10;
    errno = 0;
    EXPECT_EQ(api.settimeofday(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    struct timespec ts = {tv.tv_sec, 0};
    errno = 0;
    EXPECT_EQ(api.clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EPERM);
    struct timex tx = {};
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_sec = 5;
    errno = 0;
    EXPECT_EQ(api.clock_adjtime(CLOCK_REALTIME, &tx), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(state_offset(), 0);
    // An adjtime amount is slewed, not stepped, so it is accepted while the switch is still on.
    struct timeval delta = {0, 200000};
    EXPECT_EQ(api.adjtime(&delta, nullptr), 0);
    unsetenv("VCLOCK_STEP_FAILS");
}
