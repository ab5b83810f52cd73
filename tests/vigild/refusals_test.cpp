// Refused calls: one logged line per address and interval, a count of the
// rest, and never more than MAX_LOG_CHILDREN logging children at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "fake_platform.h"
#include "refusals.h"

namespace
{

struct sockaddr_in from(const char *addr)
{
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(addr);
    return sin;
}

void refuse(const char *addr, unsigned long proc = 0)
{
    struct sockaddr_in sin = from(addr);
    note_refusal(4, &sin, proc, 100024, ": request from unauthorized host");
}

std::string line(const char *addr, unsigned long proc = 0)
{
    return std::string("connect from ") + addr + " to proc (" + std::to_string(proc) +
           ") in status: request from unauthorized host";
}

struct Refusals : ::testing::Test {
    void SetUp() override
    {
        refusals_reset();
        fake_end_children();
        fake_children_started = 0;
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
    fake_end_children();
    fake_now = 1004;
    refuse("192.0.2.20");
    EXPECT_EQ(fake_children_started, 1);
    EXPECT_EQ(fake_log.size(), 1u);
    EXPECT_EQ(refusal_summary_due(), 1005);
    write_refusal_summaries();
    EXPECT_EQ(fake_log.size(), 1u);

    // The interval is over: the count is written by one child.
    fake_now = 1005;
    write_refusal_summaries();
    ASSERT_EQ(fake_log.size(), 2u);
    EXPECT_EQ(fake_log[1].text, "501 more refused calls from 192.0.2.20");
    EXPECT_EQ(fake_log[1].level, 4);
    EXPECT_EQ(refusal_summary_due(), -1);

    // Refusals within the new interval, then one after it: the count first,
    // then the refusal itself, from one child.
    fake_end_children();
    refuse("192.0.2.20");
    refuse("192.0.2.20");
    fake_now = 1010;
    refuse("192.0.2.20", 2);
    ASSERT_EQ(fake_log.size(), 4u);
    EXPECT_EQ(fake_log[2].text, "2 more refused calls from 192.0.2.20");
    EXPECT_EQ(fake_log[3].text, line("192.0.2.20", 2));
    EXPECT_EQ(fake_children_started, 3);
    EXPECT_EQ(refusal_summary_due(), -1);
}

TEST_F(Refusals, AtMostFourChildrenAlive)
{
    const char *addrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"};
    for (const char *a : addrs)
        refuse(a);
    EXPECT_EQ(fake_children_started, MAX_LOG_CHILDREN);
    EXPECT_EQ(fake_log.size(), 4u);
    // The two left out are counted and written once children have ended.
    EXPECT_EQ(refusal_summary_due(), 1000);
    write_refusal_summaries();
    EXPECT_EQ(fake_children_started, MAX_LOG_CHILDREN);
    fake_end_children();
    write_refusal_summaries();
    ASSERT_EQ(fake_log.size(), 6u);
    EXPECT_EQ(fake_log[4].text, "1 more refused calls from 192.0.2.5");
    EXPECT_EQ(fake_log[5].text, "1 more refused calls from 192.0.2.6");
}

TEST_F(Refusals, ManyAddressesKeepTheTableBounded)
{
    // More addresses than places: the least recently seen gives its place up
    // and its count, when it has one, is written first.
    for (int i = 0; i < REFUSAL_TABLE_SIZE + 10; i++) {
        fake_end_children();
        std::string a = "198.51.100." + std::to_string(i + 1);
        refuse(a.c_str());
        refuse(a.c_str());
        fake_now++;
    }
    EXPECT_EQ(fake_children_started, REFUSAL_TABLE_SIZE + 2 * 10);
    EXPECT_EQ(fake_log[0].text, line("198.51.100.1"));
    bool counted_first = false;
    for (auto &l : fake_log)
        counted_first |= l.text == "1 more refused calls from 198.51.100.1";
    EXPECT_TRUE(counted_first);
}

}  // namespace
