// The real platform's watch of the resolver's files, on files of a scratch
// directory: every way a file is commonly edited is reported once, and
// unrelated files in the same directory are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace
{

// Writes text to path, replacing (mode "w") or appending to (mode "a") it.
void put(const std::string &path, const char *mode, const char *text)
{
    FILE *f = fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

// Replaces path by a new file with text, written as tmp and renamed over it.
void replace(const std::string &tmp, const std::string &path, const char *text)
{
    put(tmp, "w", text);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

class Watch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vigild_watch_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        hosts = dir + "/etc/hosts";
        resolv = dir + "/etc/resolv.conf";
        target = dir + "/run/resolv.conf";
        nsswitch = dir + "/etc/nsswitch.conf";
        put(hosts, "w", "192.0.2.1 alpha\n");
        put(target, "w", "nameserver 192.0.2.53\n");
        ASSERT_EQ(symlink(target.c_str(), resolv.c_str()), 0);
        paths[0] = hosts.c_str();
        paths[1] = resolv.c_str();
        paths[2] = nsswitch.c_str();
        fd = plat_watch_files(paths, 3);
        ASSERT_GE(fd, 0);
    }

    void TearDown() override
    {
        if (fd >= 0)
            plat_close(fd);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

  public:
    // 1 when the watch reports a change of one of the files since the last call.
    int changed()
    {
        return plat_watch_read(fd, paths, 3);
    }

    std::string dir, hosts, resolv, target, nsswitch;
    const char *paths[3] = {};
    int fd = -1;
};

TEST_F(Watch, EveryKindOfEditIsSeen)
{
    EXPECT_EQ(changed(), 0);
    struct step {
        const char *what;
        void (*act)(Watch *);
        int want;
    };
    const step steps[] = {
        {"append", [](Watch *w) { put(w->hosts, "a", "192.0.2.2 beta\n"); }, 1},
        {"nothing", [](Watch *) {}, 0},
        {"rewrite", [](Watch *w) { put(w->hosts, "w", "192.0.2.3 gamma\n"); }, 1},
        {"replace by rename", [](Watch *w) { replace(w->dir + "/etc/hosts.new", w->hosts, "192.0.2.4 delta\n"); }, 1},
        {"edit of the renamed-in file", [](Watch *w) { put(w->hosts, "a", "192.0.2.5 eps\n"); }, 1},
        {"another file of the directory", [](Watch *w) { put(w->dir + "/etc/other", "w", "x\n"); }, 0},
        {"remove", [](Watch *w) { ASSERT_EQ(unlink(w->hosts.c_str()), 0); }, 1},
        {"create", [](Watch *w) { put(w->hosts, "w", "192.0.2.6 zeta\n"); }, 1},
        {"edit after create", [](Watch *w) { put(w->hosts, "a", "192.0.2.7 eta\n"); }, 1},
        {"a missing file created", [](Watch *w) { put(w->nsswitch, "w", "hosts: files\n"); }, 1},
        {"and edited", [](Watch *w) { put(w->nsswitch, "a", "networks: files\n"); }, 1},
        {"edit through a symbolic link's target", [](Watch *w) { put(w->target, "a", "options ndots:2\n"); }, 1},
        {"the target replaced by rename",
         [](Watch *w) { replace(w->dir + "/run/new", w->target, "nameserver 192.0.2.54\n"); }, 1},
        {"the new target edited", [](Watch *w) { put(w->target, "a", "options ndots:3\n"); }, 1},
    };
    for (const step &s : steps) {
        s.act(this);
        EXPECT_EQ(changed(), s.want) << s.what;
    }
}

TEST_F(Watch, ALinkToAFileNotThereYetIsNotWatched)
{
    // The link's target may appear in a directory that is not watched, so
    // no descriptor is offered: the caller looks at the files instead.
    ASSERT_EQ(unlink(target.c_str()), 0);
    EXPECT_EQ(plat_watch_files(paths, 3), -1);
    // A file that is simply missing is watched through its directory.
    ASSERT_EQ(unlink(resolv.c_str()), 0);
    int other = plat_watch_files(paths, 3);
    EXPECT_GE(other, 0);
    if (other >= 0)
        plat_close(other);
}

}  // namespace
