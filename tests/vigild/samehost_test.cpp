// Host comparison and the host-name test.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "fake_platform.h"
#include "samehost.h"

namespace
{

void hosts()
{
    fake_set_hosts({
        {"server.example", {"server1", "srv"}, {"10.0.0.5"}},
        {"backup.example", {}, {"10.0.0.6", "10.0.0.5"}},
        {"other.example", {}, {"10.0.0.9"}},
        {"localhost", {}, {"127.0.0.1"}},
    });
}

TEST(SameHost, EqualIgnoringCaseNeedsNoLookup)
{
    hosts();
    EXPECT_TRUE(same_host("server", "SERVER"));
    EXPECT_TRUE(same_host("a*b", "A*B"));
    EXPECT_EQ(fake_lookup_count, 0);
}

TEST(SameHost, Table)
{
    struct c {
        const char *a, *b;
        bool same;
    };
    const c cases[] = {
        {"server1", "srv", true},  // same canonical name
        {"server1", "server.example", true},
        {"server1", "10.0.0.5", true},        // address resolves to itself
        {"backup.example", "server1", true},  // a shared address
        {"other.example", "server1", false},
        {"unknown", "server1", false},
        {"server1", "unknown", false},
        {"localhost", "127.0.0.1", true},
        {"127.0.0.1", "10.0.0.9", false},
        {"a*", "server1", false},  // patterns never resolve
        {"server1", "srv/x", false},
    };
    for (const c &t : cases) {
        hosts();
        EXPECT_EQ(same_host(t.a, t.b), t.same) << t.a << " " << t.b;
    }
}

TEST(SameHost, PatternNamesAreNotLookedUp)
{
    hosts();
    EXPECT_FALSE(same_host("a*", "server1"));
    EXPECT_EQ(fake_lookup_count, 0);
}

TEST(LooksLikeHostname, Table)
{
    struct c {
        const char *s;
        bool ok;
    };
    const c cases[] = {
        {"server1", true}, {"10.0.0.5", true}, {"a-b.example", true}, {"", false},    {"@group", false},
        {"a*", false},     {"a?b", false},     {"a[b", false},        {"a/b", false}, {"../state", false},
        {"a\\*", true},    {"a\\/b", true},    {"a\\", true},         {"a@b", true},
    };
    for (const c &t : cases)
        EXPECT_EQ(looks_like_hostname(t.s), t.ok) << t.s;
}

TEST(SameHost, DottedQuadsNeedNoLookup)
{
    struct c {
        const char *a, *b;
        bool same;
        int lookups;
    };
    const c cases[] = {
        {"10.0.0.5", "10.0.0.5", true, 0},
        {"10.0.0.5", "10.0.0.6", false, 0},
        {"127.0.0.1", "10.0.0.9", false, 0},
        {"10.0.0.5", "server1", true, 1},  // only the host name is looked up
        {"server1", "10.0.0.5", true, 1},
        {"10.0.0.6", "backup.example", true, 1},
        {"10.0.0.9", "server1", false, 1},
        {"10.0.0.5", "unknown", false, 1},
        {"10.0.0.5", "a*", false, 0},
        {"10.5", "10.0.0.5", true, 1},  // other numeric forms go to the resolver
    };
    for (const c &t : cases) {
        hosts();
        EXPECT_EQ(same_host(t.a, t.b), t.same) << t.a << " " << t.b;
        EXPECT_EQ(fake_lookup_count, t.lookups) << t.a << " " << t.b;
    }
}

TEST(ParseDottedQuad, Table)
{
    struct c {
        const char *s;
        bool ok;
        const char *addr;
    };
    const c cases[] = {
        {"10.0.0.5", true, "10.0.0.5"}, {"0.0.0.0", true, "0.0.0.0"}, {"255.255.255.255", true, "255.255.255.255"},
        {"10.0.0.5 junk", false, ""},   {"10.0.0.5 ", false, ""},     {" 10.0.0.5", false, ""},
        {"10.5", false, ""},            {"0x0a.0.0.5", false, ""},    {"010.0.0.5", false, ""},
        {"10.0.0.256", false, ""},      {"1.2.3.4.5", false, ""},     {"", false, ""},
        {"peer-a", false, ""},          {"10.0.0.", false, ""},
    };
    for (const c &t : cases) {
        uint32_t addr = 0;
        EXPECT_EQ(parse_dotted_quad(t.s, &addr), t.ok) << t.s;
        if (t.ok) {
            EXPECT_EQ(addr, inet_addr(t.addr)) << t.s;
        }
    }
}

}  // namespace
