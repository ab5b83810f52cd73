// Tests of the weighted median and of the network correction computed from
// the host table.
#include <gtest/gtest.h>

#include "horologd.h"
#include "hosttable.h"
#include "measure.h"
#include "networkdelta.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The median cases of both tables share this shape: the values, the start of the search and the
// result wanted.
struct median_case {
    const char *what;
    std::vector<int32_t> values;
    // The point the search starts from. In the first table it is the mean cut to a whole number:
    // 0, 2, 4, 6 and 5000 add up to 5012, and a fifth of that is 1002.4, hence 1002.
    float guess;
    float spacing;
    unsigned good_enough;
    int32_t expected;
};

TEST(Median, Table)
{
    const median_case cases[] = {
        {"three values, odd count, balance 0", {0, 10, 20}, 10, 10, 10000, 10},
        {"two values meet half way", {0, 100}, 50, 50, 10000, 50},
        {"all equal: early out", {0, 0, 0}, 0, 0, 10000, 0},
        {"one wild clock does not drag the median", {0, 2, 4, 6, 5000}, 1002, 1002, 1, 4},
        {"negative values", {0, -10, -20}, -10, -10, 10000, -10},
    };
    for (const auto &c : cases) {
        // median takes the spacing by address while the cases are const, so each call gets a copy
        // of its own.
        float spacing = c.spacing;
        EXPECT_EQ(median(c.guess, &spacing, c.values.data(), static_cast<int>(c.values.size()), c.good_enough),
                  c.expected)
            << c.what;
    }
}

// Fills the host table with slaves of the given deltas, trust and misses.
struct slave_spec {
    // Offset from the master's clock in milliseconds. HOST_DOWN stands here for a slave that was
    // not measured.
    int32_t delta;
    // Zero does not shut a slave out for good: its delta still counts when it lies less than 9 ms
    // from the median of the trusted ones.
    int trusted;
    // Any count above zero keeps the slave out, even a trusted one.
    int miss_count;
};

// The host table, own_entry and the trace variables are globals, so each test starts from an
// emptied table with a fresh own entry and ends by emptying it again. The master itself takes part
// in the computation with a delta of 0.
class NetworkDelta : public ::testing::Test
{
  protected:
    net_entry net{};
    void SetUp() override
    {
        // The list is a ring through own_entry, so an own entry that points to itself means no
        // hosts. The null check covers an own entry that is not linked yet.
        while (own_entry->order_next != own_entry && own_entry->order_next != nullptr && host_count > 0)
            remove_host(own_entry->order_next);
        init_own_entry("master");
        tracing = 0;
    }
    void TearDown() override
    {
        while (host_count > 0)
            remove_host(own_entry->order_next);
        // Closing a tmpfile also deletes it. The pointer is cleared so that nothing later writes
        // to the closed stream.
        if (trace_file != nullptr) {
            fclose(trace_file);
            trace_file = nullptr;
        }
        tracing = 0;
    }
    // Names run slave0, slave1 and so on from zero at every call, so the table must be emptied
    // before a second call or the names repeat.
    void add(const std::vector<slave_spec> &slaves)
    {
        int i = 0;
        for (const auto &s : slaves) {
            std::string name = "slave" + std::to_string(i++);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            host_entry *e = add_host(name.c_str(), &a, &net);
            // These are set after add_host has made the entry, so the values of the case replace
            // whatever it put there.
            e->delta = s.delta;
            e->trusted = static_cast<uint8_t>(s.trusted);
            e->miss_count = static_cast<uint8_t>(s.miss_count);
        }
    }
    // Returns all that was traced so far. It needs an open trace_file that can be read as well as
    // written, which tmpfile gives.
    std::string traced()
    {
        // A stream may not switch from writing to reading without a flush or a reposition in
        // between.
        fflush(trace_file);
        rewind(trace_file);
        std::string text;
        // Lines longer than 511 characters arrive in pieces, and appending joins them again.
        char buf[512];
        while (fgets(buf, sizeof buf, trace_file) != nullptr)
            text += buf;
        return text;
    }
};

struct delta_case {
    const char *what;
    std::vector<slave_spec> slaves;
    int32_t expected;
};

TEST_F(NetworkDelta, Table)
{
    // The bounds in the cases follow from this value: an untrusted clock counts at 8 ms but not at
    // 9, and the second median takes values up to 2 x 9 = 18 ms away.
    ASSERT_EQ(min_round_ms(), 9) << "the cases assume 100 clock ticks per second";
    // In the last case the trusted values 0, 10 and 20 have the median 10. The untrusted 14 and 16
    // are 4 and 6 ms off, so they join, and the middle of 0, 10, 14, 16, 20 is 14.
    const delta_case cases[] = {
        {"no slave: the master keeps its time", {}, 0},
        {"only untrusted or failing or unmeasured slaves", {{50, 0, 0}, {60, 1, 1}, {HOST_DOWN, 1, 0}}, 0},
        {"0, 10, 20", {{10, 1, 0}, {20, 1, 0}}, 10},
        {"master and one slave meet half way", {{100, 1, 0}}, 50},
        {"all zero", {{0, 1, 0}, {0, 1, 0}}, 0},
        {"untrusted wild clock stays out", {{10, 1, 0}, {20, 1, 0}, {1000, 0, 0}}, 10},
        {"untrusted clock 9 ms off the median does not count", {{20, 1, 0}, {-20, 1, 0}, {9, 0, 0}}, 0},
        {"untrusted clock 8 ms off the median counts", {{20, 1, 0}, {-20, 1, 0}, {8, 0, 0}}, 8},
        {"failing slave stays out", {{10, 1, 0}, {20, 1, 0}, {1000, 1, 1}}, 10},
        {"untrusted clock within 8 ms of the median counts", {{10, 1, 0}, {20, 1, 0}, {14, 0, 0}, {16, 0, 0}}, 14},
    };
    for (const auto &c : cases) {
        // Hosts of the previous case would otherwise count in this one, and add would reuse their
        // names.
        while (host_count > 0)
            remove_host(own_entry->order_next);
        add(c.slaves);
        EXPECT_EQ(network_delta(), c.expected) << c.what;
    }
}

TEST_F(NetworkDelta, WindowIsInclusive)
{
    ASSERT_EQ(min_round_ms(), 9);
    trace_file = tmpfile();
    ASSERT_NE(trace_file, nullptr);
    tracing = 1;
    // Master 0 and a slave at 36: the median is 18 and both lie exactly
    // 2 x 9 ms from it, so both are taken again.
    add({{36, 1, 0}});
    EXPECT_EQ(network_delta(), 18);
    std::string t = traced();
    // The line with "about" reports the first median. The one without it reports the second, and
    // its count of 2 shows that neither value was lost at the edge of the window.
    EXPECT_NE(t.find("median of 2 values starting at 18 is about "), std::string::npos) << t;
    EXPECT_NE(t.find("median of 2 values starting at 18 is 18"), std::string::npos) << t;
}

TEST_F(NetworkDelta, NothingCloseToMedian)
{
    ASSERT_EQ(min_round_ms(), 9);
    trace_file = tmpfile();
    ASSERT_NE(trace_file, nullptr);
    tracing = 1;
    add({{100, 1, 0}});
    // Master 0 and slave 100 are each 50 ms from the median, well beyond 18, so no second median
    // can be taken and the first one is the result.
    EXPECT_EQ(network_delta(), 50);
    std::string t = traced();
    EXPECT_NE(t.find("median of 2 values starting at 50 is about 50 in 1 passes\n"), std::string::npos) << t;
    EXPECT_NE(t.find("nothing close to median 50\n"), std::string::npos) << t;
}

TEST_F(NetworkDelta, OnlyOneValueNearMedian)
{
    ASSERT_EQ(min_round_ms(), 9);
    trace_file = tmpfile();
    ASSERT_NE(trace_file, nullptr);
    tracing = 1;
    // The median of 0, 20 and -20 is 0, and only the master's own clock
    // lies within 18 ms of it.
    add({{20, 1, 0}, {-20, 1, 0}});
    // The slaves are 20 ms off, just outside the window, which leaves a single value that is
    // returned as it is.
    EXPECT_EQ(network_delta(), 0);
    std::string t = traced();
    EXPECT_NE(t.find("only value near median is 0\n"), std::string::npos) << t;
}

}  // namespace

// The obvious cases of a median of measured deltas: an outlier never wins,
// however far off, among three values or more.
TEST_F(NetworkDelta, AnOutlierNeverWins)
{
    ASSERT_EQ(min_round_ms(), 9);
    // Both signs are tried, up to one step from the ends of int32_t. Two such deltas added
    // together no longer fit 32 bits: 2 x 2147483646 is 4294967292.
    const int32_t outliers[] = {3600000,     -3600000, 1010000000, -1010000000, 2147483646,
                                -2147483647, 86399999, 20000,      12345};
    for (int32_t x : outliers) {
        struct Case {
            std::vector<slave_spec> slaves;  // besides the master's own 0
            int32_t low, high;               // the result lies within
        };
        // With an even count the middle falls between two values, so a range is accepted. For {0,
        // 10, 20, x} a high x puts it between 10 and 20 and a low x between 0 and 10, hence 0 to
        // 20.
        const Case cases[] = {
            {{{0, 1, 0}, {0, 1, 0}, {x, 1, 0}}, 0, 0},             // {0, 0, 0, x}
            {{{0, 1, 0}, {x, 1, 0}}, 0, 0},                        // {0, 0, x}
            {{{10, 1, 0}, {20, 1, 0}, {x, 1, 0}}, 0, 20},          // {0, 10, 20, x}
            {{{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {x, 1, 0}}, 0, 0},  // {0, 0, 0, 0, x}
            {{{0, 1, 0}, {0, 1, 0}, {x, 1, 0}, {x, 1, 0}}, 0, 0},  // {0, 0, 0, x, x}
            {{{5, 1, 0}, {-5, 1, 0}, {x, 1, 0}}, -5, 5},           // {0, 5, -5, x}
        };
        for (const Case &c : cases) {
            while (host_count > 0)
                remove_host(own_entry->order_next);
            add(c.slaves);
            int32_t got = network_delta();
            // The text starts with the master's own 0 so that a failure shows the complete set of
            // values.
            std::string values = "0";
            for (const slave_spec &s : c.slaves)
                values += " " + std::to_string(s.delta);
            EXPECT_GE(got, c.low) << values << " gives " << got;
            EXPECT_LE(got, c.high) << values << " gives " << got;
        }
    }
}

TEST(Median, ValuesEqualToTheGuessCountAsTheMedian)
{
    // Here the search starts exactly on the value that most entries have, at distance 0 from them.
    // In the last case five of seven are 0, so the result must stay 0 although the mean is about
    // 2571.
    const median_case cases[] = {
        {"{0, 0, 0, x} from a guess of 0", {0, 0, 0, 1000000}, 0, 1, 1, 0},
        {"{0, 0, x} from a guess of 0", {0, 0, 1000000}, 0, 1, 1, 0},
        {"five equal and two far above", {0, 0, 0, 0, 0, 9000, 9000}, 0, 1, 1, 0},
    };
    for (const auto &c : cases) {
        float spacing = c.spacing;
        EXPECT_EQ(median(c.guess, &spacing, c.values.data(), static_cast<int>(c.values.size()), c.good_enough),
                  c.expected)
            << c.what;
    }
}
