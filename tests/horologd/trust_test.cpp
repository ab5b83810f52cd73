// The trust check: a name on the trusted list counts only from one of the
// addresses it resolved to; this host's own name only from this host.
#include "trust.h"

#include "fakes.h"
#include "randomness.h"
#include "netlist.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// A sender at a dotted address.
sockaddr_in from(const char *addr)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

in_addr_t ip(const char *addr)
{
    return from(addr).sin_addr.s_addr;
}

class Trust : public ::testing::Test
{
  protected:
    net_entry own_net{};

    void SetUp() override
    {
        fake_reset();
        trusted_hosts = nullptr;
        master_capable = 1;
        std::strcpy(own_hostname, "self");
        // This host is 192.0.2.1 on its one net.
        own_net.my_addr = ip("192.0.2.1");
        net_list = &own_net;
        fake_hosts = {{"alpha", {ip("192.0.2.10")}}, {"beta", {ip("192.0.2.20"), ip("198.51.100.20")}}};
        add_trusted_host("alpha");
        add_trusted_host("beta");
        add_trusted_host("ghost");  // resolves to nothing
        add_trusted_host(own_hostname);
    }
    void TearDown() override
    {
        while (trusted_hosts != nullptr) {
            trusted_host *next = trusted_hosts->next;
            std::free(trusted_hosts);
            trusted_hosts = next;
        }
        net_list = nullptr;
    }
};

struct trust_case {
    const char *name;
    const char *addr;
    int trusted;
};

TEST_F(Trust, ANameCountsOnlyFromItsOwnAddresses)
{
    const trust_case cases[] = {
        {"alpha", "192.0.2.10", 1},
        {"alpha", "192.0.2.20", 0},  // beta's address
        {"alpha", "192.0.2.66", 0},
        {"beta", "198.51.100.20", 1},
        {"beta", "192.0.2.20", 1},
        {"beta", "192.0.2.10", 0},
        {"ghost", "192.0.2.66", 0},  // an unresolved name matches no message
        {"gamma", "192.0.2.30", 0},
        // Case is ignored after an exactly equal first letter.
        {"aLPHA", "192.0.2.10", 1},
        {"Alpha", "192.0.2.10", 0},
        // This host's own name: from loopback and its interface addresses.
        {"self", "127.0.0.1", 1},
        {"SELF", "192.0.2.1", 1},
        {"self", "192.0.2.10", 0},
        {"self", "192.0.2.66", 0},
    };
    for (const trust_case &c : cases) {
        sockaddr_in a = from(c.addr);
        EXPECT_EQ(c.trusted, is_trusted_host(c.name, &a)) << c.name << " " << c.addr;
    }
}

TEST_F(Trust, EverybodyIsTrustedWithoutAListOrByAHostThatMayNotBeMaster)
{
    sockaddr_in stranger = from("203.0.113.9");
    EXPECT_EQ(0, is_trusted_host("anybody", &stranger));
    master_capable = 0;
    EXPECT_EQ(1, is_trusted_host("anybody", &stranger));
    master_capable = 1;
    TearDown();
    EXPECT_EQ(1, is_trusted_host("anybody", &stranger));
}

TEST_F(Trust, AnUnresolvedNameIsWarnedAboutAndKept)
{
    testing::internal::CaptureStderr();
    add_trusted_host("nowhere");
    EXPECT_EQ("unknown host nowhere\n", testing::internal::GetCapturedStderr());
    ASSERT_NE(nullptr, trusted_hosts);
    EXPECT_STREQ("nowhere", trusted_hosts->name);
    EXPECT_EQ(0, trusted_hosts->addr_count);
}

TEST_F(Trust, NamesCompareAsPacketsCarryThem)
{
    // A 64-character trusted name matches the 63 characters a packet holds.
    std::string full(64, 'n');
    fake_hosts.push_back({full, {ip("192.0.2.40")}});
    add_trusted_host(full.c_str());
    sockaddr_in a = from("192.0.2.40");
    EXPECT_EQ(1, is_trusted_host(std::string(63, 'n').c_str(), &a));
    EXPECT_EQ(0, is_trusted_host(std::string(62, 'n').c_str(), &a));
}

TEST(RandomBetween, StaysWithinItsBounds)
{
    unsigned seed = static_cast<unsigned>(time(nullptr));
    std::printf("seed %u\n", seed);
    srandom(seed);
    for (int i = 0; i < 10000; i++) {
        int32_t v = random_between(360, 900);
        ASSERT_GE(v, 360);
        ASSERT_LE(v, 900);
        int32_t d = random_between(1, 100000);
        ASSERT_GE(d, 1);
        ASSERT_LE(d, 100000);
    }
}

}  // namespace
