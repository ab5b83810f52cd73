// Tests of the orders a master sends at the end of a round, of the damping
// and stepping of the local clock and of the ageing of a message's time.
// The clock seam is the fake one of the unit tests: slews and steps are
// recorded, never applied.
#include <gtest/gtest.h>

#include "correct.h"
#include "fakes.h"
#include "netlist.h"
#include "nets.h"
#include "settings.h"
#include "trace.h"
#include "hosttable.h"
#include "loopback.h"
#include "measure.h"
#include "syncround.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// One order a fake slave received.
struct order {
    std::string slave;
    int type;
    int32_t sec;
    int32_t usec;
    timeval at;
};

// Fake slaves on the fake network: each records the orders it gets and
// acknowledges them at once unless it is silent.
struct fake_slaves {
    std::vector<sockaddr_in> addrs;
    std::vector<std::string> names;
    std::vector<int> silent;
    std::vector<order> orders;

    sockaddr_in add(const std::string &name, int is_silent)
    {
        sockaddr_in a;
        fake_socket("127.0.0.1", 0, &a);
        addrs.push_back(a);
        names.push_back(name);
        silent.push_back(is_silent);
        return a;
    }
    void start()
    {
        fake_on_send = [this](const fake_datagram &d) { on_send(d); };
    }
    void on_send(const fake_datagram &d)
    {
        for (size_t i = 0; i < addrs.size(); i++) {
            if (!sent_to(d, addrs[i]))
                continue;
            tsp_packet msg = decoded(d);
            orders.push_back({names[i], msg.type, msg.time.tv_sec, msg.time.tv_usec, d.at});
            if (silent[i])
                return;
            tsp_packet ack = make_packet(TSP_ACK, msg.seq, names[i].c_str());
            uint8_t wire[TSP_PACKET_SIZE];
            tsp_encode(&ack, wire);
            fake_deliver(d.fd, &addrs[i], wire, sizeof wire);
        }
    }
};

class Correct : public ::testing::Test
{
  protected:
    net_entry lo{};
    net_entry *saved_list = nullptr;
    int saved_socket = -1;

    void SetUp() override
    {
        init_own_entry("master");
        std::snprintf(own_hostname, sizeof own_hostname, "master");
        lo.net = htonl(0x7f000000);
        lo.mask = htonl(0xff000000);
        lo.my_addr = htonl(INADDR_LOOPBACK);
        lo.status = MASTER;
        saved_list = net_list;
        net_list = &lo;
        saved_socket = tsp_socket;
        fake_reset();
        tsp_socket = fake_socket("127.0.0.1", 0, nullptr);
        tracing = 0;
        smoothing_shift = 0;
    }
    void TearDown() override
    {
        while (host_count > 0)
            remove_host(own_entry->order_next);
        tsp_socket = saved_socket;
        net_list = saved_list;
    }
    host_entry *slave(fake_slaves &f, const char *name, int32_t delta, int must_set, int silent, int misses)
    {
        sockaddr_in a = f.add(name, silent);
        host_entry *e = add_host(name, &a, &lo);
        e->delta = delta;
        e->must_set = static_cast<uint8_t>(must_set);
        e->miss_count = static_cast<uint8_t>(misses);
        return e;
    }
    static std::vector<long> slews_us()
    {
        std::vector<long> v;
        for (const auto &t : fake_clock_adjusts)
            v.push_back(t.tv_sec * 1000000L + t.tv_usec);
        return v;
    }
};

struct boundary_case {
    int32_t delta;  // with correction 0, corr = -delta
    int must_set;
    int type;
    int32_t sec;  // ADJTIME only
    int32_t usec;
};

TEST_F(Correct, AdjtimeOrSettimeBoundaries)
{
    const boundary_case cases[] = {
        {-9999, 0, TSP_ADJTIME, 10, 0}, {-10000, 0, TSP_SETTIME, 0, 0},     {10000, 0, TSP_SETTIME, 0, 0},
        {9999, 0, TSP_ADJTIME, -10, 0}, {1500, 0, TSP_ADJTIME, -2, 500000}, {0, 0, TSP_ADJTIME, 0, 0},
        {0, 1, TSP_SETTIME, 0, 0},
    };
    fake_slaves f;
    std::vector<host_entry *> entries;
    int i = 0;
    for (const auto &c : cases) {
        std::string name = "b" + std::to_string(i++);
        slave(f, name.c_str(), c.delta, c.must_set, 0, 0);
    }
    f.start();
    timeval before = fake_now;
    correct(0);
    ASSERT_EQ(f.orders.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); k++) {
        const auto &c = cases[k];
        const auto &o = f.orders[k];
        EXPECT_EQ(o.slave, "b" + std::to_string(k));
        EXPECT_EQ(o.type, c.type) << "delta " << c.delta;
        if (c.type == TSP_ADJTIME) {
            EXPECT_EQ(o.sec, c.sec) << "delta " << c.delta;
            EXPECT_EQ(o.usec, c.usec) << "delta " << c.delta;
        } else {
            EXPECT_EQ(o.sec, static_cast<int32_t>(before.tv_sec));
            EXPECT_EQ(o.usec, static_cast<int32_t>(before.tv_usec));
        }
    }
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next)
        EXPECT_EQ(e->must_set, 0) << e->name;
    // Correction 0 is still an order to the local clock: a slew of 0 that
    // ends any slew in progress, and no damping step.
    EXPECT_EQ(slews_us(), (std::vector<long>{0}));
    EXPECT_EQ(smoothing_shift, 0);
}

TEST_F(Correct, SettimeCarriesNetworkTime)
{
    fake_slaves f;
    slave(f, "new", 0, 1, 0, 0);
    f.start();
    timeval before = fake_now;
    correct(2000);
    ASSERT_EQ(f.orders.size(), 1u);
    EXPECT_EQ(f.orders[0].type, TSP_SETTIME);
    long long ms = (f.orders[0].sec - before.tv_sec) * 1000LL + (f.orders[0].usec - before.tv_usec) / 1000;
    EXPECT_EQ(ms, 2000);
}

TEST_F(Correct, UnmeasuredHostGetsNoOrder)
{
    fake_slaves f;
    host_entry *e = slave(f, "down", HOST_DOWN, 0, 0, 2);
    f.start();
    correct(0);
    EXPECT_TRUE(f.orders.empty());
    EXPECT_EQ(find_host("down"), e);
    EXPECT_EQ(e->miss_count, 2);
}

TEST_F(Correct, RemovalDuringTheWalk)
{
    fake_slaves f;
    slave(f, "p", 0, 0, 0, 0);
    host_entry *q = slave(f, "q", 0, 0, 1, 2);
    (void)q;
    slave(f, "r", 0, 0, 0, 0);
    f.start();
    correct(0);
    std::vector<std::string> got;
    for (const auto &o : f.orders)
        if (got.empty() || got.back() != o.slave)
            got.push_back(o.slave);
    EXPECT_EQ(got, (std::vector<std::string>{"p", "q", "r"}));
    EXPECT_EQ(find_host("q"), nullptr);
    EXPECT_NE(find_host("p"), nullptr);
    EXPECT_NE(find_host("r"), nullptr);
    EXPECT_EQ(host_count, 2);
}

TEST_F(Correct, SilentHostIsMarkedDown)
{
    fake_slaves f;
    host_entry *e = slave(f, "quiet", 0, 0, 1, 0);
    f.start();
    correct(0);
    e = find_host("quiet");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->delta, HOST_DOWN);
    EXPECT_EQ(e->miss_count, 1);
    // Sent on the full retransmission schedule, and given up 6.2 s after
    // the first attempt.
    ASSERT_EQ(f.orders.size(), 5u);
    const double sent_at[] = {0, 0.2, 0.6, 1.4, 3.0};
    double first = fake_seconds_since(&f.orders[0].at);
    for (int i = 0; i < 5; i++)
        EXPECT_NEAR(sent_at[i], first - fake_seconds_since(&f.orders[i].at), 1e-6) << "attempt " << i;
    EXPECT_NEAR(6.2, fake_seconds_since(&f.orders[0].at), 1e-6);
}

TEST_F(Correct, SmoothingOfTinyCorrections)
{
    ASSERT_EQ(min_round_ms(), 9) << "the sequence assumes 100 clock ticks per second";
    for (int i = 0; i < 7; i++)
        correct(5);
    EXPECT_EQ(slews_us(), (std::vector<long>{2500, 1250, 625, 312, 156, 156, 156}));
    EXPECT_EQ(smoothing_shift, 5);
    correct(20);
    EXPECT_EQ(slews_us().back(), 20000);
    EXPECT_EQ(smoothing_shift, 4);
    correct(8);  // rounded to 10 ms: at least one tick, applied in full
    EXPECT_EQ(slews_us().back(), 10000);
    EXPECT_EQ(smoothing_shift, 3);
    correct(-5);
    EXPECT_EQ(slews_us().back(), -5000 >> 4);
    EXPECT_EQ(smoothing_shift, 4);
}

TEST_F(Correct, StepRule)
{
    timeval minus_9_5 = {-10, 500000};
    timeval before = fake_now;
    adjust_clock(&minus_9_5);
    ASSERT_EQ(fake_clock_sets.size(), 1u);
    long long ms =
        (fake_clock_sets[0].tv_sec - before.tv_sec) * 1000LL + (fake_clock_sets[0].tv_usec - before.tv_usec) / 1000;
    EXPECT_EQ(ms, -9500);
    EXPECT_TRUE(fake_clock_adjusts.empty());
    ASSERT_EQ(fake_log_lines.size(), 1u);
    EXPECT_NE(fake_log_lines[0].find("clock correction -10 sec too large to adjust"), std::string::npos)
        << fake_log_lines[0];
    timeval plus_9_9 = {9, 900000};
    adjust_clock(&plus_9_9);
    EXPECT_EQ(slews_us(), (std::vector<long>{9900000}));
    EXPECT_EQ(fake_clock_sets.size(), 1u);
}

struct round_case {
    int status;          // daemon_status during the round
    int dictated;        // dictate_rounds before it
    int32_t given_ms;    // correction handed to sync_round
    long slew_us;        // local slew expected, 0: none
    int dictated_after;  // dictate_rounds after it
};

TEST_F(Correct, RoundsChooseTheirCorrection)
{
    // No slaves: a master's own correction comes from network_delta (0)
    // unless a round is dictated; a submaster always uses the one given.
    const round_case cases[] = {
        {MASTER, 3, 40, 40000, 2},         {MASTER, 2, 0, 0, 1},     {MASTER, 1, 0, 0, 0}, {MASTER, 0, 40, 0, 0},
        {SLAVE | MASTER, 0, 25, 25000, 0}, {SLAVE, 2, 25, 25000, 2}, {SLAVE, 0, 0, 0, 0},
    };
    int saved_status = daemon_status;
    for (const auto &c : cases) {
        fake_reset();
        daemon_status = c.status;
        dictate_rounds = c.dictated;
        sync_round(c.given_ms);
        // Every round ends with an order to the local clock, 0 included.
        EXPECT_EQ(slews_us(), std::vector<long>{c.slew_us})
            << "status " << c.status << " dictated " << c.dictated;
        EXPECT_EQ(dictate_rounds, c.dictated_after) << "status " << c.status << " dictated " << c.dictated;
    }
    daemon_status = saved_status;
    dictate_rounds = 0;
}

TEST(AgeMessageTime, AddsTimeSinceReception)
{
    timeval now = {5000, 100000};
    timeval recv_time = {4999, 400000};  // 0.7 s before now
    tsp_time t = {100, 500000};
    age_message_time(&t, &recv_time, &now);
    EXPECT_EQ(t.tv_sec, 101);
    EXPECT_EQ(t.tv_usec, 200000);
}

}  // namespace
