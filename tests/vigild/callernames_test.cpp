// Confirmed names of callers: the reverse name counts only when its forward
// lookup gives the address back; answers are kept for a while.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "callernames.h"
#include "fake_platform.h"

namespace
{

TEST(CallerNames, ConfirmedByForwardLookupAndKept)
{
    caller_names_clear();
    fake_now = 1000;
    // gamma's address maps back to gamma; delta's reverse name points elsewhere.
    fake_set_hosts({{"gamma", {"gamma-alias"}, {"192.0.2.30"}}, {"delta", {}, {"192.0.2.41"}}});
    std::vector<std::string> names;
    ASSERT_EQ(caller_names(inet_addr("192.0.2.30"), &names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"gamma", "gamma-alias"}));
    ASSERT_EQ(caller_names(inet_addr("203.0.113.9"), &names), 1);
    EXPECT_TRUE(names.empty());

    // Kept: no new lookup until the time is up.
    fake_lookup_count = 0;
    ASSERT_EQ(caller_names(inet_addr("192.0.2.30"), &names), 1);
    EXPECT_EQ(fake_lookup_count, 0);
    fake_now += CALLER_NAMES_TTL;
    fake_set_hosts({{"gamma", {}, {"192.0.2.31"}}});
    ASSERT_EQ(caller_names(inet_addr("192.0.2.30"), &names), 1);
    EXPECT_TRUE(names.empty());
    fake_now = 1000;
    caller_names_clear();
}

// A flood of new addresses while the name servers are silent starts at
// most CALLER_NAMES_SIZE lookups; the next caller waits (for its
// retransmission) without one, and gets its turn once answers come.
TEST(CallerNames, LookupsInFlightAreBounded)
{
    caller_names_clear();
    fake_now = 1000;
    fake_set_hosts({{"gamma", {}, {"192.0.2.30"}}});
    fake_defer_host_lookups = true;
    fake_host_lookups_started = 0;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < CALLER_NAMES_SIZE; i++)
        EXPECT_EQ(caller_names(htonl(0x0a000000 + i), &names), 0);
    EXPECT_EQ(fake_host_lookups_started, CALLER_NAMES_SIZE);
    EXPECT_EQ(caller_names(inet_addr("192.0.2.30"), &names), 0);
    EXPECT_EQ(caller_names(htonl(0x0b000000), &names), 0);
    EXPECT_EQ(fake_host_lookups_started, CALLER_NAMES_SIZE);
    // The silent server's lookups end (as failures); a caller asks again.
    EXPECT_EQ(fake_finish_host_lookups(false), CALLER_NAMES_SIZE);
    fake_defer_host_lookups = false;
    ASSERT_EQ(caller_names(inet_addr("192.0.2.30"), &names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"gamma"}));
    caller_names_clear();
}

}  // namespace
