// Start-up helpers: the trusted-host test and random_between.
#include "horologd.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace
{

// Builds the trusted list by hand (most recent first), as -F would.
trusted_host entries[3];

void trust(std::initializer_list<const char *> names)
{
    trusted_hosts = nullptr;
    int i = 0;
    for (const char *n : names) {
        std::strcpy(entries[i].name, n);
        entries[i].next = trusted_hosts;
        trusted_hosts = &entries[i];
        i++;
    }
}

struct trust_case {
    const char *own;
    int capable;
    bool with_list;
    const char *name;
    int trusted;
};

const trust_case TRUST_CASES[] = {
    // An empty list or a host that may not be master trusts everybody.
    {"self", 1, false, "anybody", 1},
    {"self", 0, true, "anybody", 1},
    // Names on the list, ignoring case after an exactly equal first letter.
    {"self", 1, true, "alpha", 1},
    {"self", 1, true, "aLPHA", 1},
    {"self", 1, true, "Alpha", 0},
    {"self", 1, true, "beta", 1},
    {"self", 1, true, "gamma", 0},
    // The host itself, ignoring case entirely.
    {"alpha", 1, true, "Alpha", 1},
    {"self", 1, true, "SELF", 1},
};

TEST(Trust, Cases)
{
    for (const trust_case &c : TRUST_CASES) {
        std::strcpy(own_hostname, c.own);
        master_capable = c.capable;
        if (c.with_list)
            trust({"alpha", "beta"});
        else
            trusted_hosts = nullptr;
        EXPECT_EQ(c.trusted, is_trusted_host(c.name)) << c.own << " " << c.name;
    }
    trusted_hosts = nullptr;
}

TEST(Trust, NamesCompareAsPacketsCarryThem)
{
    // A 64-character trusted name matches the 63 characters a packet holds.
    std::string full(64, 'n');
    trust({full.c_str()});
    master_capable = 1;
    std::strcpy(own_hostname, "self");
    EXPECT_EQ(1, is_trusted_host(std::string(63, 'n').c_str()));
    EXPECT_EQ(0, is_trusted_host(std::string(62, 'n').c_str()));
    trusted_hosts = nullptr;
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
