// Refused calls: one logged line per address and interval, a count of the
// rest, and a bound on the lines of all addresses together, written by the
// daemon itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "fake_platform.h"
#include "refusals.h"

namespace
{

struct sockaddr_in from(const std::string &addr)
{
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(addr.c_str());
    return sin;
}

void refuse(const std::string &addr, unsigned long proc = 0)
{
    struct sockaddr_in sin = from(addr);
    note_refusal(4, &sin, proc, 100024, ": request from unauthorized host");
}

std::string line(const std::string &addr, unsigned long proc = 0)
{
    return "connect from " + addr + " to proc (" + std::to_string(proc) + ") in status: request from unauthorized host";
}

// The calls a log accounts for: one per connection line plus every count.
unsigned long accounted()
{
    unsigned long n = 0;
    for (auto &l : fake_log) {
        if (l.text.rfind("connect from ", 0) == 0)
            n++;
        else if (l.text.find(" more refused calls from ") != std::string::npos)
            n += std::stoul(l.text);
    }
    return n;
}

struct Refusals : ::testing::Test {
    void SetUp() override
    {
        refusals_reset();
        fake_log.clear();
        fake_now = 1000;
    }
    void TearDown() override
    {
        fake_now = 1000;
    }
};

TEST_F(Refusals, OneLinePerAddressAndIntervalThenTheCount)
{
    refuse("192.0.2.20");
    ASSERT_EQ(fake_log.size(), 1u);
    EXPECT_EQ(fake_log[0].text, line("192.0.2.20"));
    EXPECT_EQ(fake_log[0].level, 4);
    for (int i = 0; i < 500; i++)
        refuse("192.0.2.20", 1);
    fake_now = 1004;
    refuse("192.0.2.20");
    EXPECT_EQ(fake_log.size(), 1u);
    EXPECT_EQ(refusal_summary_due(), 1005);
    write_refusal_summaries();
    EXPECT_EQ(fake_log.size(), 1u);

    // The interval is over: the count is written.
    fake_now = 1005;
    write_refusal_summaries();
    ASSERT_EQ(fake_log.size(), 2u);
    EXPECT_EQ(fake_log[1].text, "501 more refused calls from 192.0.2.20");
    EXPECT_EQ(fake_log[1].level, 4);
    EXPECT_EQ(refusal_summary_due(), -1);

    // Refusals within the new interval, then one after it: the count first,
    // then the refusal itself.
    refuse("192.0.2.20");
    refuse("192.0.2.20");
    fake_now = 1010;
    refuse("192.0.2.20", 2);
    ASSERT_EQ(fake_log.size(), 4u);
    EXPECT_EQ(fake_log[2].text, "2 more refused calls from 192.0.2.20");
    EXPECT_EQ(fake_log[3].text, line("192.0.2.20", 2));
    EXPECT_EQ(refusal_summary_due(), -1);
}

// 200 addresses, each refused again and again for 20 s: a bounded number
// of lines per interval, and every call counted.
TEST_F(Refusals, AFloodFromManyAddressesStaysWithinTheBudget)
{
    unsigned long calls = 0;
    int worst = 0;
    for (int second = 0; second < 20; second++) {
        size_t before = fake_log.size();
        for (int round = 0; round < 10; round++) {
            for (int i = 0; i < 200; i++) {
                refuse("198.51." + std::to_string(100 + i / 100) + "." + std::to_string(i % 100 + 1));
                calls++;
            }
            time_t due = refusal_summary_due();
            if (due >= 0 && due <= fake_now)
                write_refusal_summaries();
        }
        worst = std::max(worst, static_cast<int>(fake_log.size() - before));
        fake_now++;
    }
    // Past the end, the counts still waiting are written.
    for (int i = 0; i < 3 * REFUSAL_LOG_INTERVAL; i++, fake_now++)
        write_refusal_summaries();
    EXPECT_EQ(refusal_summary_due(), -1);
    EXPECT_EQ(accounted(), calls);
    // At most the budget plus the line for other addresses in any interval;
    // per second no more than that either.
    EXPECT_LE(worst, REFUSAL_LINE_BUDGET + 1);
    EXPECT_LE(fake_log.size(), static_cast<size_t>((REFUSAL_LINE_BUDGET + 1) * (35 / REFUSAL_LOG_INTERVAL + 1)));
    bool others = false;
    for (auto &l : fake_log)
        others |= l.text.find(" more refused calls from other addresses") != std::string::npos;
    EXPECT_TRUE(others);
}

// The table has room for REFUSAL_TABLE_SIZE addresses: one seen again after
// its place was taken is counted, not logged as new, while the budget is spent.
TEST_F(Refusals, MoreAddressesThanPlacesAreStillCounted)
{
    for (int i = 0; i < REFUSAL_TABLE_SIZE + 10; i++) {
        std::string a = "198.51.100." + std::to_string(i + 1);
        refuse(a);
        refuse(a);
    }
    EXPECT_EQ(fake_log.size(), static_cast<size_t>(REFUSAL_LINE_BUDGET));
    EXPECT_EQ(fake_log[0].text, line("198.51.100.1"));
    for (int i = 0; i < 3 * REFUSAL_LOG_INTERVAL; i++, fake_now++)
        write_refusal_summaries();
    EXPECT_EQ(accounted(), 2u * (REFUSAL_TABLE_SIZE + 10));
}

}  // namespace
