// Tests of the net statuses: the daemon's summary role, the counters, and
// the choice of the upstream net.
#include <gtest/gtest.h>

#include "fakes.h"
#include "horologd.h"
#include "hosttable.h"
#include "loopback.h"
#include "nets.h"
#include "probe.h"
#include "roles.h"

#include <string>
#include <vector>

namespace
{

// A net list of the given statuses, in order.
struct nets {
    // The vector gets its size in the constructor and must not grow afterwards: net_list,
    // upstream_net and the next pointers all point into its storage.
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
        // This runs before the vector is destroyed, so the globals do not keep pointers into freed
        // entries for the next list or test.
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

// One row: the statuses of the nets in list order, the expected role as an OR of SLAVE and MASTER,
// and the expected counters. The total is not listed, as it is the number of statuses.
struct status_case {
    std::vector<int> statuses;
    int daemon;
    int masters, slaves, ignored;
};

TEST(Roles, RecountStatus)
{
    // NOMASTER and IGNORE both count as ignored and add nothing to the role. MASTER, SLAVE,
    // NOMASTER therefore gives both role bits and one net in each counter.
    const status_case cases[] = {
        {{NOMASTER}, 0, 0, 0, 1},
        {{SLAVE, IGNORE}, SLAVE, 0, 1, 1},
        {{MASTER, MASTER}, MASTER, 2, 0, 0},
        {{MASTER, SLAVE, NOMASTER}, SLAVE | MASTER, 1, 1, 1},
        {{IGNORE, IGNORE}, 0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        nets n(c.statuses);
        // The counters are not cleared between rows, so each recount has to start from zero: the
        // two masters of the third row must become one in the fourth.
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
    // Entry 1 was the upstream net until now; as a SLAVE net that is no longer upstream it is
    // demoted like the others.
    EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, IGNORE, MASTER, NOMASTER}));
    set_upstream_net(nullptr);
    EXPECT_EQ(upstream_net, nullptr);
}

// Each block removes the candidate that won in the one before: a SLAVE upstream net, then a SLAVE
// hint, then the first SLAVE net in the list, then none.
TEST(Roles, ChooseUpstreamNet)
{
    {
        nets n({SLAVE, SLAVE, SLAVE});
        // Assigned directly, because set_upstream_net would already have demoted the other two
        // nets before the choice is made.
        upstream_net = &n.entries[2];
        choose_upstream_net(&n.entries[1]);  // the current one stays
        EXPECT_EQ(upstream_net, &n.entries[2]);
        EXPECT_EQ(n.statuses(), (std::vector<int>{IGNORE, IGNORE, SLAVE}));
    }
    {
        nets n({SLAVE, SLAVE, MASTER});
        // The current upstream net is a MASTER here, so it does not qualify and the hint is taken.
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

TEST(Roles, CopyNameIsBoundedAndTerminated)
{
    char field[TSP_NAME_SIZE];
    std::string longname(70, 'x');
    copy_name(field, longname.c_str());
    EXPECT_EQ(std::string(field), std::string(TSP_NAME_SIZE - 1, 'x'));
    // A short name over the long one: without a terminator right after it, the old x's would still
    // show.
    copy_name(field, "alpha");
    EXPECT_STREQ(field, "alpha");
}

// Masters at one address that answer a MASTERREQ with one MASTERACK per
// name in `answers`, in that order and `gap` seconds apart, acknowledge
// CONFLICT and QUIT as `ack_name`, and count what they receive.
struct masters : answering_peer {
    std::vector<std::string> answers;
    double gap = 0;
    std::string ack_name;

    void answer(const tsp_packet &m) override
    {
        if (m.type == TSP_MASTERREQ) {
            // The delay of each answer from the request: with a gap of 0.299 the first name goes
            // out at 0 and the second at 0.299 seconds.
            double after = 0;
            for (const auto &name : answers) {
                peer_send(p, make_packet(TSP_MASTERACK, m.seq, name.c_str()), daemon_addr, TSP_PACKET_SIZE, after);
                after += gap;
            }
        } else if (m.type == TSP_CONFLICT || m.type == TSP_QUIT) {
            // The reply carries the request's sequence number, and a single ACK is sent even when
            // several names answered the MASTERREQ.
            peer_send(p, make_packet(TSP_ACK, m.seq, ack_name.c_str()), daemon_addr);
        }
    }
};

class Probe : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    masters m;
    trusted_host *saved_trusted = nullptr;
    int saved_capable = 0;

    void SetUp() override
    {
        // Saved before a test can replace them; TearDown puts both back, as they are globals that
        // outlive the fixture.
        saved_trusted = trusted_hosts;
        saved_capable = master_capable;
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        daemon_addr = setup_daemon_socket(NOMASTER);
        init_own_entry("self");
        m.p = make_peer("127.0.0.2");
        m.daemon_addr = daemon_addr;
        // The MASTERREQ "broadcast" reaches the masters' socket.
        loopback_net.dest_addr = m.p.addr;
        master_capable = 1;
    }
    void TearDown() override
    {
        net_list = nullptr;
        trusted_hosts = saved_trusted;
        master_capable = saved_capable;
    }
    // Counts the log lines that contain the text; a line holding it twice counts once.
    int logged(const std::string &text)
    {
        int n = 0;
        for (const auto &line : fake_log_lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(Probe, TwoMastersAnsweringMakeAConflictReport)
{
    m.answers = {"m1", "m2"};
    m.ack_name = "m1";  // only the first master's acknowledgement ends the CONFLICT
    m.start();
    probe_for_master(&loopback_net);
    // The conflict is only reported: the net still becomes SLAVE, as with a single master.
    EXPECT_EQ(loopback_net.status, SLAVE);
    EXPECT_EQ(m.count(TSP_CONFLICT), 1);
    EXPECT_EQ(logged("error on sending TSP_CONFLICT"), 0);
}

TEST_F(Probe, ASecondMasterCountsOnlyWithinThreeTenthsOfASecond)
{
    struct window_case {
        double gap;
        int conflicts;
    };
    // One millisecond either side of the limit: at 0.299 s the second answer makes a conflict, at
    // 0.301 s it comes too late.
    const window_case cases[] = {{0.299, 1}, {0.301, 0}};
    for (const window_case &c : cases) {
        // Both lists carry over between rows. Without the clearing, the CONFLICT received in the
        // first row would be counted in the second, which expects none.
        fake_inbox.clear();
        m.received.clear();
        m.answers = {"m1", "m2"};
        m.gap = c.gap;
        m.ack_name = "m1";
        m.start();
        probe_for_master(&loopback_net);
        EXPECT_EQ(loopback_net.status, SLAVE) << c.gap;
        EXPECT_EQ(m.count(TSP_CONFLICT), c.conflicts) << c.gap;
    }
}

TEST_F(Probe, TheSameMasterTwiceIsNoConflict)
{
    m.answers = {"m1", "m1"};
    m.ack_name = "m1";
    m.start();
    probe_for_master(&loopback_net);
    EXPECT_EQ(loopback_net.status, SLAVE);
    EXPECT_EQ(m.count(TSP_MASTERREQ), 1);
    // It is the name that makes a second master, not the number of answers.
    EXPECT_EQ(m.count(TSP_CONFLICT), 0);
}

TEST_F(Probe, AnUntrustedMasterIsToldToQuitOnce)
{
    // Static, since trusted_hosts still points at it after the test body returns, until TearDown
    // restores the saved list.
    static trusted_host only_self = {nullptr, "self", 0, {}};
    trusted_hosts = &only_self;
    m.answers = {"mallory"};
    m.ack_name = "mallory";
    m.start();
    probe_for_master(&loopback_net);
    // Nothing else claims the net, so a master-capable host takes it.
    EXPECT_EQ(loopback_net.status, MASTER);
    EXPECT_EQ(m.count(TSP_QUIT), 1);
    EXPECT_EQ(logged("suppressing false master mallory"), 1);
}

}  // namespace
