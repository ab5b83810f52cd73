// Tests of the net statuses: the daemon's summary role, the counters, and
// the choice of the upstream net.
#include <gtest/gtest.h>

#include "horologd.h"
#include "roles.h"

#include <string>
#include <vector>

namespace
{

// A net list of the given statuses, in order.
struct nets {
    std::vector<net_entry> entries;
    explicit nets(const std::vector<int> &statuses) : entries(statuses.size())
    {
        for (size_t i = 0; i < statuses.size(); i++) {
            entries[i] = net_entry{};
            entries[i].net = htonl(0xc0000200u + (static_cast<uint32_t>(i) << 8));
            entries[i].status = statuses[i];
            entries[i].next = i + 1 < statuses.size() ? &entries[i + 1] : nullptr;
        }
        net_list = entries.empty() ? nullptr : &entries[0];
        upstream_net = nullptr;
        tracing = 0;
    }
    ~nets()
    {
        net_list = nullptr;
        upstream_net = nullptr;
    }
    std::vector<int> statuses() const
    {
        std::vector<int> v;
        for (const auto &e : entries)
            v.push_back(e.status);
        return v;
    }
};

struct status_case {
    std::vector<int> statuses;
    int daemon;
    int masters, slaves, ignored;
};

TEST(Roles, RecountStatus)
{
    const status_case cases[] = {
        {{NOMASTER}, 0, 0, 0, 1},
        {{SLAVE, IGNORE}, SLAVE, 0, 1, 1},
        {{MASTER, MASTER}, MASTER, 2, 0, 0},
        {{MASTER, SLAVE, NOMASTER}, SLAVE | MASTER, 1, 1, 1},
        {{IGNORE, IGNORE}, 0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        nets n(c.statuses);
        recount_status();
        EXPECT_EQ(daemon_status, c.daemon);
        EXPECT_EQ(net_count, static_cast<int>(c.statuses.size()));
        EXPECT_EQ(master_net_count, c.masters);
        EXPECT_EQ(slave_net_count, c.slaves);
        EXPECT_EQ(ignored_net_count, c.ignored);
    }
}

TEST(Roles, SetUpstreamNetDemotesTheOtherSlaveNets)
{
    nets n({SLAVE, SLAVE, MASTER, NOMASTER});
    set_upstream_net(&n.entries[1]);
    EXPECT_EQ(upstream_net, &n.entries[1]);
    EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, SLAVE, MASTER, NOMASTER}));
    // A net that is not SLAVE keeps its status when it becomes upstream.
    set_upstream_net(&n.entries[3]);
    EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, IGNORE, MASTER, NOMASTER}));
    set_upstream_net(nullptr);
    EXPECT_EQ(upstream_net, nullptr);
}

TEST(Roles, ChooseUpstreamNet)
{
    {
        nets n({SLAVE, SLAVE, SLAVE});
        upstream_net = &n.entries[2];
        choose_upstream_net(&n.entries[1]);  // the current one stays
        EXPECT_EQ(upstream_net, &n.entries[2]);
        EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, IGNORE, SLAVE}));
    }
    {
        nets n({SLAVE, SLAVE, MASTER});
        upstream_net = &n.entries[2];
        choose_upstream_net(&n.entries[1]);  // then the hint
        EXPECT_EQ(upstream_net, &n.entries[1]);
        EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, SLAVE, MASTER}));
    }
    {
        nets n({MASTER, SLAVE, SLAVE});
        choose_upstream_net(&n.entries[0]);  // then the first SLAVE net
        EXPECT_EQ(upstream_net, &n.entries[1]);
        EXPECT_EQ(n.statuses(), (std::vector<int>{MASTER, SLAVE, IGNORE}));
    }
    {
        nets n({MASTER, NOMASTER});
        choose_upstream_net(nullptr);
        EXPECT_EQ(upstream_net, nullptr);
    }
}

// Raises a restart with the code it is given.
void restart_with(void *code)
{
    restart_roles(*static_cast<int *>(code));
}

// Returns normally.
void return_normally(void *) {}

TEST(Roles, RestartPointReturnsTheCode)
{
    int quit = RESTART_QUIT;
    EXPECT_EQ(with_restart_point(restart_with, &quit), RESTART_QUIT);
    int lost = RESTART_LOST_MASTER;
    EXPECT_EQ(with_restart_point(restart_with, &lost), RESTART_LOST_MASTER);
    EXPECT_EQ(with_restart_point(return_normally, nullptr), 0);
}

TEST(Roles, CopyNameIsBoundedAndTerminated)
{
    char field[TSP_NAME_SIZE];
    std::string longname(70, 'x');
    copy_name(field, longname.c_str());
    EXPECT_EQ(std::string(field), std::string(TSP_NAME_SIZE - 1, 'x'));
    copy_name(field, "alpha");
    EXPECT_STREQ(field, "alpha");
}

}  // namespace
