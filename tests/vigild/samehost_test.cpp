// Host comparison and the host-name test.
#include <gtest/gtest.h>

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

}  // namespace
