// The provider allow-list: patterns against real paths.
#include "allowlist.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "xmalloc.h"

// Checks that a path is accepted only when some item of a comma-separated pattern list covers it.
// The first test walks a table of lists, paths and the expected 1 or 0; the second feeds an item
// too long to be a path; the third resolves a link first and matches the result, the order that
// keeps a link's own name from deciding.
TEST(AllowList, Patterns)
{
    struct Case {
        const char *patterns;
        const char *path;
        int match;
    } cases[] = {
        {DEFAULT_PROVIDER_PATTERNS, "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", 1},
        {DEFAULT_PROVIDER_PATTERNS, "/usr/lib64/opensc-pkcs11.so", 1},
        {DEFAULT_PROVIDER_PATTERNS, "/usr/local/lib/p11.so", 1},
        {DEFAULT_PROVIDER_PATTERNS, "/tmp/libsofthsm2.so", 0},
        {DEFAULT_PROVIDER_PATTERNS, "/home/u/usr/lib/p.so", 0},
        {DEFAULT_PROVIDER_PATTERNS, "/usr/lib", 0},
        {DEFAULT_PROVIDER_PATTERNS, "/usr/local/libexec", 0},
        {"/tmp/*.so", "/tmp/x/y.so", 1},
        {"/opt/a.so,/tmp/b.so", "/tmp/b.so", 1},
        {"/opt/a.so,/tmp/b.so", "/tmp/c.so", 0},
        {"/opt/?.so", "/opt/a.so", 1},
        {"/opt/[ab].so", "/opt/c.so", 0},
        {"", "/usr/lib/p.so", 0},
        {",,", "/usr/lib/p.so", 0},
        {"/usr/lib/p.so,", "/usr/lib/p.so", 1},
        {"*", "/anything/at/all.so", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(allowlist_match(c.patterns, c.path), c.match) << c.patterns << " ~ " << c.path;
}

// A pattern longer than a path can be matches nothing rather than a cut-off prefix of itself.
TEST(AllowList, OverlongPatternMatchesNothing)
{
    std::string longpat = "/" + std::string(PATH_MAX, 'a') + "*";
    EXPECT_EQ(allowlist_match(longpat.c_str(), "/a"), 0);
    // An item that is too long is passed over without ending the search, so the short one after
    // the comma still counts.
    EXPECT_EQ(allowlist_match((longpat + ",/a").c_str(), "/a"), 1);
}

// Links are resolved: a link under an allowed directory to a library elsewhere is
// judged by where it leads.
TEST(AllowList, RealPathFollowsLinks)
{
    char dir[] = "/tmp/allowlist-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string target = std::string(dir) + "/lib.so", link = std::string(dir) + "/link.so";
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char *real = allowlist_real_path(link.c_str());
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(std::string(real), target);
    // The pattern fits link.so, but real now ends in lib.so, so the answer is 0.
    EXPECT_EQ(allowlist_match((std::string(dir) + "/link*").c_str(), real), 0);
    xfree(real);
    EXPECT_EQ(allowlist_real_path((std::string(dir) + "/missing.so").c_str()), nullptr);
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(dir);
}
