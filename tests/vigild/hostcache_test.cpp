// SM_STAT's lookups: one per name while the resolver's files stay as they
// are, a new one as soon as one of them changes; none for a dotted quad.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "hostcache.h"

namespace
{

TEST(HostCache, AnswersReusedUntilAFileChanges)
{
    host_cache_clear();
    fake_set_hosts({{"alpha.example", {"alpha"}, {"192.0.2.10"}}});
    fake_set_stamp("/etc/hosts", 100);
    fake_set_stamp("/etc/resolv.conf", 100);
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(host_known("alpha"));
        EXPECT_FALSE(host_known("beta"));
    }
    EXPECT_EQ(fake_lookup_count, 2);

    // /etc/hosts edited: both names are looked up again, and beta is found.
    fake_set_hosts({{"alpha.example", {"alpha"}, {"192.0.2.10"}}, {"beta", {}, {"192.0.2.20"}}});
    fake_set_stamp("/etc/hosts", 101);
    EXPECT_TRUE(host_known("beta"));
    EXPECT_TRUE(host_known("alpha"));
    EXPECT_EQ(fake_lookup_count, 2);
    EXPECT_TRUE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 2);

    // The resolver configuration edited, or a file that appears: looked up again.
    fake_set_stamp("/etc/resolv.conf", 102);
    EXPECT_TRUE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 3);
    fake_set_stamp("/etc/nsswitch.conf", 1);
    EXPECT_TRUE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 4);
}

TEST(HostCache, DottedQuadsNeedNoLookup)
{
    host_cache_clear();
    fake_set_hosts({});
    EXPECT_TRUE(host_known("10.0.0.5"));
    EXPECT_TRUE(host_known("255.255.255.255"));
    EXPECT_EQ(fake_lookup_count, 0);
    // Other numeric forms go to the resolver as before.
    EXPECT_TRUE(host_known("10.5"));
    EXPECT_EQ(fake_lookup_count, 1);
}

TEST(HostCache, BoundedInSize)
{
    host_cache_clear();
    fake_set_hosts({});
    for (int i = 0; i < HOST_CACHE_SIZE + 1; i++)
        EXPECT_FALSE(host_known(("h" + std::to_string(i)).c_str()));
    EXPECT_EQ(fake_lookup_count, HOST_CACHE_SIZE + 1);
    // The cache started afresh with the last name only.
    EXPECT_FALSE(host_known("h0"));
    EXPECT_EQ(fake_lookup_count, HOST_CACHE_SIZE + 2);
}

TEST(HostCache, WatchedFilesNeedNoLookAtEachRequest)
{
    fake_watch_fd = 42;
    host_cache_clear();
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    EXPECT_EQ(host_cache_watch_fd(), -1);
    EXPECT_TRUE(host_known("alpha"));
    EXPECT_EQ(host_cache_watch_fd(), 42);
    // Stamps are not looked at while the files are watched.
    fake_set_stamp("/etc/hosts", 500);
    EXPECT_FALSE(host_known("beta"));
    EXPECT_FALSE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 2);
    // Readable with nothing about the files: answers stay.
    host_cache_files_changed();
    EXPECT_FALSE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 2);
    // A change reported: looked up again.
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}, {"beta", {}, {"192.0.2.20"}}});
    fake_watch_events = 1;
    host_cache_files_changed();
    EXPECT_TRUE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 1);
    // A change queued after the service loop's select, before the request:
    // the lookup reads it itself and does not answer from the kept names.
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    fake_watch_events = 1;
    EXPECT_FALSE(host_known("beta"));
    EXPECT_EQ(fake_lookup_count, 1);
    fake_watch_fd = -1;
    host_cache_clear();
}

TEST(HostCache, FilesNoLongerWatchedAreLookedAtPerRequest)
{
    fake_watch_fd = 42;
    host_cache_clear();
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    fake_set_stamp("/etc/hosts", 600);
    EXPECT_TRUE(host_known("alpha"));
    // A change that could not be watched again: the descriptor is given up.
    fake_watch_events = -1;
    host_cache_files_changed();
    EXPECT_EQ(host_cache_watch_fd(), -1);
    EXPECT_TRUE(host_known("alpha"));
    EXPECT_TRUE(host_known("alpha"));
    EXPECT_EQ(fake_lookup_count, 2);
    // From now on an edit is seen through the modification time.
    fake_set_stamp("/etc/hosts", 601);
    EXPECT_TRUE(host_known("alpha"));
    EXPECT_EQ(fake_lookup_count, 3);
    fake_watch_fd = -1;
    host_cache_clear();
}

}  // namespace
