// Tests of how the master loop and the slave loop end: each returns a
// restart to role selection, on the fake clock and network: a trusted QUIT
// on a mastered net, a full host table and the slave's election timer.
#include "fakes.h"
#include "horologd.h"
#include "hosttable.h"
#include "loopback.h"
#include "master.h"
#include "measure.h"
#include "nets.h"
#include "slave.h"

#include <string>

namespace
{

class Loops : public ::testing::Test
{
  protected:
    sockaddr_in daemon_addr;
    peer boss, newcomer;
    net_entry lower{};  // a second net, 127.0.1.0/24, for a submaster
    int saved_capable = 0;
    int32_t saved_delay2 = 0;

    void SetUp() override
    {
        saved_capable = master_capable;
        saved_delay2 = delay2;
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        quit_recently = 0;
        master_capable = 1;
        delay2 = 360;
        daemon_addr = setup_daemon_socket(MASTER);
        init_own_entry("self");
        boss = make_peer("127.0.0.2");
        newcomer = make_peer("127.0.0.3");
        // Broadcasts of the net go to a socket nobody reads.
        peer bcast = make_peer("127.0.0.255");
        loopback_net.dest_addr = bcast.addr;
        set_upstream_net(nullptr);
        recount_status();
    }
    void TearDown() override
    {
        while (host_count > 0)
            remove_host(own_entry->order_next);
        close_raw_icmp_socket();
        set_upstream_net(nullptr);
        loopback_net.next = nullptr;
        master_capable = saved_capable;
        delay2 = saved_delay2;
    }
    // Makes the host a submaster: a slave on the loopback net, master of
    // the second net, whose broadcasts also go nowhere.
    void become_submaster()
    {
        inet_pton(AF_INET, "127.0.1.0", &lower.net);
        inet_pton(AF_INET, "255.255.255.0", &lower.mask);
        inet_pton(AF_INET, "127.0.1.1", &lower.my_addr);
        peer bcast = make_peer("127.0.1.255");
        lower.dest_addr = bcast.addr;
        lower.status = MASTER;
        loopback_net.status = SLAVE;
        loopback_net.next = &lower;
        set_upstream_net(&loopback_net);
        recount_status();
    }
    // Fills the host table with hosts of `net` but for none.
    void fill_table(net_entry *net)
    {
        sockaddr_in a = boss.addr;
        for (int i = 0; host_count < HOST_TABLE_SIZE - 1; i++)
            ASSERT_NE(add_host(("filler" + std::to_string(i)).c_str(), &a, net), nullptr);
        // Measured once already: the rounds give them their short wait.
        for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next)
            e->miss_count = 1;
    }
    int logged(const std::string &text) const
    {
        for (const std::string &l : fake_log_lines) {
            if (l.find(text) != std::string::npos)
                return 1;
        }
        return 0;
    }
};

TEST_F(Loops, ATrustedQuitEndsTheMasterLoopWithARestart)
{
    ASSERT_EQ(daemon_status, MASTER);
    timeval start = fake_now;
    peer_send(boss, make_packet(TSP_QUIT, 7, "boss"), daemon_addr, TSP_PACKET_SIZE, 1.0);
    restart_status r = master();
    EXPECT_EQ(r.code, RESTART_QUIT);
    EXPECT_EQ(r.cause, &loopback_net);
    EXPECT_EQ(loopback_net.status, SLAVE);
    EXPECT_NEAR(fake_seconds_since(&start), 1.0, 0.01);
}

TEST_F(Loops, AFullTableEndsTheMasterLoopWithARestart)
{
    fill_table(&loopback_net);
    peer_send(newcomer, make_packet(TSP_SLAVEUP, 0, "newcomer"), daemon_addr, TSP_PACKET_SIZE, 1.0);
    restart_status r = master();
    EXPECT_EQ(r.code, RESTART_QUIT);
    EXPECT_EQ(r.cause, &loopback_net);
    EXPECT_EQ(master_capable, 0);
    EXPECT_TRUE(logged("no more slots in host table"));
    EXPECT_EQ(find_host("newcomer"), nullptr);
}

TEST_F(Loops, TheElectionTimerEndsTheSlaveLoopWithARestart)
{
    loopback_net.status = SLAVE;
    set_upstream_net(&loopback_net);
    recount_status();
    timeval start = fake_now;
    restart_status r = run_slave();
    EXPECT_EQ(r.code, RESTART_LOST_MASTER);
    EXPECT_EQ(r.cause, nullptr);
    // The timer runs out delay2 seconds after the entry; the loop notices
    // within its next wait.
    double took = fake_seconds_since(&start);
    EXPECT_GT(took, 360.0);
    EXPECT_LT(took, 365.0);
}

TEST_F(Loops, ATrustedQuitOnAMasteredNetEndsTheSlaveLoopWithARestart)
{
    become_submaster();
    peer under = make_peer("127.0.1.2");
    sockaddr_in to = daemon_addr;
    peer_send(under, make_packet(TSP_QUIT, 9, "under"), to, TSP_PACKET_SIZE, 1.0);
    restart_status r = run_slave();
    EXPECT_EQ(r.code, RESTART_QUIT);
    EXPECT_EQ(r.cause, &lower);
    EXPECT_EQ(lower.status, SLAVE);
}

TEST_F(Loops, AFullTableEndsTheSlaveLoopWithARestart)
{
    become_submaster();
    fill_table(&lower);
    peer rival = make_peer("127.0.1.7");
    peer_send(rival, make_packet(TSP_ELECTION, 3, "rival"), daemon_addr, TSP_PACKET_SIZE, 1.0);
    restart_status r = run_slave();
    EXPECT_EQ(r.code, RESTART_QUIT);
    EXPECT_EQ(r.cause, &lower);
    EXPECT_EQ(master_capable, 0);
    EXPECT_EQ(find_host("rival"), nullptr);
}

}  // namespace
