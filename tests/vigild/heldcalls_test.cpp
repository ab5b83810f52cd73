// Stream requests that wait for lookups, on the RPC library's real
// connection transports over loopback TCP: held out of the library's
// descriptor set, answered with their own XID once the lookup is done,
// while other connections are served; a caller that hangs up meanwhile,
// the bound of held requests and a simulated crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tcpd.h>
#include <unistd.h>
#include <vector>

#include "callernames.h"
#include "dispatch.h"
#include "fake_platform.h"
#include "hostcache.h"
#include "monfiles.h"
#include "monitor.h"
#include "nsm.h"
#include "samehost.h"
#include "state.h"

namespace
{

// One accepted connection: the caller's end and the library's transport.
struct conn {
    int client;
    int server;
    SVCXPRT *xprt;
};

// What a caller read back: the XID, whether accepted, the accept status
// (or the rejection's auth status) and an SM_STAT or SM_UNMON result.
struct reply {
    uint32_t xid;
    bool accepted;
    int stat;
    sm_stat_res res;
};

struct Held : ::testing::Test {
    int listener = -1;
    std::vector<conn> conns;
    std::string dir;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/vigild-held-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sm_dir = dir + "/sm";
        sm_bak_dir = dir + "/sm.bak";
        static char host[] = "testhost";
        local_name = host;
        local_state = 7;
        migrate_monitor_files();
        host_cache_clear();
        caller_names_clear();
        host_answers_clear();
        fake_set_hosts({{"localhost", {}, {"127.0.0.1"}}});
        int max_record = RPC_MAXDATASIZE;
        rpc_control(RPC_SVC_CONNMAXREC_SET, &max_record);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 512), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(nsm_calls_held(), 0);
        // Late answers of lookups a test left running.
        fake_finish_lookups(false);
        fake_finish_host_lookups(false);
        for (const conn &c : conns) {
            if (c.client >= 0)
                close(c.client);
            // A transport the library dropped is no longer in its table.
            if (FD_ISSET(c.server, &svc_fdset))
                svc_destroy(c.xprt);
        }
        close(listener);
        list_free_all(&watch_list);
        for (const std::string &d : {sm_dir, sm_bak_dir}) {
            std::string cmd = "rm -rf " + d;
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        rmdir(dir.c_str());
        fake_defer_lookups = false;
        fake_defer_host_lookups = false;
        fake_now = 1000;
        hosts_allow_table = const_cast<char *>("/etc/hosts.allow");
        hosts_deny_table = const_cast<char *>("/etc/hosts.deny");
    }
    // A connection from source address from, with the dispatcher on it.
    size_t connect_from(const char *from = "127.0.0.1")
    {
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        EXPECT_EQ(bind(c, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int s = accept(listener, nullptr, nullptr);
        EXPECT_GE(s, 0);
        SVCXPRT *x = svc_fd_create(s, 0, 0);
        EXPECT_NE(x, nullptr);
        EXPECT_TRUE(svc_register(x, SM_PROG, SM_VERS, nsm_checked_dispatch, 0));
        conns.push_back({c, s, x});
        return conns.size() - 1;
    }
    // Sends one call record; the library reads it when served is set.
    void call(size_t i, uint32_t xid, unsigned long proc, xdrproc_t args, void *argp, bool served = true)
    {
        char buf[1024];
        XDR x;
        xdrmem_create(&x, buf + 4, sizeof buf - 4, XDR_ENCODE);
        struct rpc_msg m;
        memset(&m, 0, sizeof m);
        m.rm_xid = xid;
        m.rm_direction = CALL;
        m.rm_call.cb_rpcvers = RPC_MSG_VERSION;
        m.rm_call.cb_prog = SM_PROG;
        m.rm_call.cb_vers = SM_VERS;
        m.rm_call.cb_proc = proc;
        m.rm_call.cb_cred = _null_auth;
        m.rm_call.cb_verf = _null_auth;
        ASSERT_TRUE(xdr_callmsg(&x, &m));
        ASSERT_TRUE(args(&x, argp));
        uint32_t len = xdr_getpos(&x);
        uint32_t mark = htonl(0x80000000u | len);
        memcpy(buf, &mark, 4);
        ASSERT_EQ(write(conns[i].client, buf, len + 4), static_cast<ssize_t>(len + 4));
        if (served)
            svc_getreq_common(conns[i].server);
    }
    void stat_call(size_t i, uint32_t xid, const char *name)
    {
        sm_name arg{const_cast<char *>(name)};
        call(i, xid, SM_STAT, xdr_proc(xdr_sm_name), &arg);
    }
    void null_call(size_t i, uint32_t xid, bool served = true)
    {
        call(i, xid, SM_NULL, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr, served);
    }
    // Whether the caller has bytes to read.
    bool has_reply(size_t i)
    {
        struct pollfd p = {conns[i].client, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Reads one reply record (results decoded as an SM_STAT's).
    reply read_reply(size_t i)
    {
        reply out{};
        uint32_t mark = 0;
        EXPECT_EQ(read(conns[i].client, &mark, 4), 4);
        uint32_t len = ntohl(mark) & 0x7fffffffu;
        std::vector<char> body(len);
        EXPECT_EQ(read(conns[i].client, body.data(), len), static_cast<ssize_t>(len));
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&out.res);
        msg.acpted_rply.ar_results.proc = xdr_proc(xdr_sm_stat_res);
        XDR x;
        xdrmem_create(&x, body.data(), len, XDR_DECODE);
        xdr_replymsg(&x, &msg);
        out.xid = msg.rm_xid;
        out.accepted = msg.rm_reply.rp_stat == MSG_ACCEPTED;
        out.stat = out.accepted ? static_cast<int>(msg.acpted_rply.ar_stat) : static_cast<int>(msg.rjcted_rply.rj_why);
        return out;
    }
    // Runs what the loop runs after the resolver's answers.
    static void loop_pass()
    {
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        host_cache_serve(&r, &w);
        nsm_serve_held();
    }
};

// A held SM_STAT takes its connection out of the library's set; another
// caller is served meanwhile; the reply carries the held call's XID, and a
// call the caller sent behind it is read only after the reply. A lookup
// past its deadline answers as an unknown host; one answered in time with
// its answer.
TEST_F(Held, StatHeldUntilItsLookupThenAnsweredInOrder)
{
    fake_defer_lookups = true;
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    size_t a = connect_from(), b = connect_from();
    stat_call(a, 41, "slow");
    EXPECT_EQ(nsm_calls_held(), 1);
    EXPECT_FALSE(FD_ISSET(conns[a].server, &svc_fdset));
    null_call(a, 43, false);  // behind the held call, unread
    null_call(b, 42);
    ASSERT_TRUE(has_reply(b));
    EXPECT_EQ(read_reply(b).xid, 42u);
    loop_pass();
    EXPECT_FALSE(has_reply(a));

    fake_now += LOOKUP_DEADLINE;
    loop_pass();
    EXPECT_EQ(nsm_calls_held(), 0);
    ASSERT_TRUE(has_reply(a));
    reply r = read_reply(a);
    EXPECT_EQ(r.xid, 41u);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.res.res_stat, STAT_FAIL);
    EXPECT_EQ(r.res.state, 7);
    EXPECT_FALSE(has_reply(a));
    ASSERT_TRUE(FD_ISSET(conns[a].server, &svc_fdset));
    svc_getreq_common(conns[a].server);
    ASSERT_TRUE(has_reply(a));
    EXPECT_EQ(read_reply(a).xid, 43u);

    stat_call(b, 44, "alpha");
    EXPECT_EQ(nsm_calls_held(), 1);
    EXPECT_EQ(fake_finish_lookups(true), 2);  // alpha, and slow's late answer
    loop_pass();
    r = read_reply(b);
    EXPECT_EQ(r.xid, 44u);
    EXPECT_EQ(r.res.res_stat, STAT_SUCC);
}

// A caller that hangs up while its call is held: the reply fails without
// ending the daemon, and the transport is dropped (at once when the reset
// came first, by the library at its next read otherwise).
TEST_F(Held, CallerGoneWhileHeld)
{
    fake_defer_lookups = true;
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        size_t a = connect_from();
        stat_call(a, 51, "slow");
        ASSERT_EQ(nsm_calls_held(), 1);
        if (reset) {
            struct linger l = {1, 0};
            setsockopt(conns[a].client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(conns[a].client);
        conns[a].client = -1;
        usleep(10000);
        fake_finish_lookups(false);
        loop_pass();
        EXPECT_EQ(nsm_calls_held(), 0);
        if (!reset) {
            ASSERT_TRUE(FD_ISSET(conns[a].server, &svc_fdset));
            svc_getreq_common(conns[a].server);
        }
        EXPECT_FALSE(FD_ISSET(conns[a].server, &svc_fdset));
        host_cache_clear();
    }
}

// Beyond HELD_CALLS_MAX held calls a request waits for its lookup in the
// dispatch, as the only one; its lookup's end answers the held ones too.
TEST_F(Held, HeldCallsAreBounded)
{
    fake_defer_lookups = true;
    for (size_t i = 0; i < HELD_CALLS_MAX; i++) {
        connect_from();
        stat_call(i, static_cast<uint32_t>(100 + i), "slow");
    }
    ASSERT_EQ(nsm_calls_held(), static_cast<int>(HELD_CALLS_MAX));
    size_t last = connect_from();
    stat_call(last, 99, "slow");
    EXPECT_EQ(nsm_calls_held(), static_cast<int>(HELD_CALLS_MAX));
    ASSERT_TRUE(has_reply(last));
    reply r = read_reply(last);
    EXPECT_EQ(r.xid, 99u);
    EXPECT_EQ(r.res.res_stat, STAT_FAIL);
    loop_pass();
    EXPECT_EQ(nsm_calls_held(), 0);
    for (size_t i = 0; i < HELD_CALLS_MAX; i++) {
        ASSERT_TRUE(has_reply(i));
        EXPECT_EQ(read_reply(i).xid, 100 + i);
    }
}

// A simulated crash while a call is held leaves it held, and it is
// answered in the new cycle with the new state.
TEST_F(Held, SimulatedCrashKeepsHeldCalls)
{
    fake_defer_lookups = true;
    size_t a = connect_from(), b = connect_from();
    stat_call(a, 61, "slow");
    call(b, 62, SM_SIMU_CRASH, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
    EXPECT_TRUE(restart_requested);
    EXPECT_EQ(read_reply(b).xid, 62u);
    EXPECT_EQ(nsm_calls_held(), 1);
    local_state = 9;
    fake_finish_lookups(false);
    loop_pass();
    reply r = read_reply(a);
    EXPECT_EQ(r.xid, 61u);
    EXPECT_EQ(r.res.state, 9);
    restart_requested = 0;
}

// SM_UNMON naming hosts by name is held while the names are looked up,
// then applied and answered.
TEST_F(Held, UnmonByNameHeldUntilItsNamesAreKnown)
{
    fake_set_hosts({{"localhost", {}, {"127.0.0.1"}}, {"peer", {}, {"10.0.0.8"}}});
    size_t a = connect_from();
    char loopback[] = "127.0.0.1", peer_quad[] = "10.0.0.8";
    mon m{};
    m.mon_id.mon_name = peer_quad;
    m.mon_id.my_id = {loopback, NLM_PROG, 1, 16};
    call(a, 70, SM_MON, xdr_proc(xdr_mon), &m);
    EXPECT_EQ(read_reply(a).res.res_stat, STAT_SUCC);
    struct stat st;
    EXPECT_EQ(stat((sm_dir + "/10.0.0.8").c_str(), &st), 0);

    fake_defer_host_lookups = true;
    char peer[] = "peer", localhost[] = "localhost";
    mon_id u{peer, {localhost, NLM_PROG, 1, 16}};
    call(a, 71, SM_UNMON, xdr_proc(xdr_mon_id), &u);
    EXPECT_EQ(nsm_calls_held(), 1);
    EXPECT_FALSE(has_reply(a));
    EXPECT_EQ(stat((sm_dir + "/10.0.0.8").c_str(), &st), 0);
    EXPECT_EQ(fake_finish_host_lookups(true), 2);
    loop_pass();
    reply r = read_reply(a);
    EXPECT_EQ(r.xid, 71u);
    EXPECT_TRUE(r.accepted);
    EXPECT_NE(stat((sm_dir + "/10.0.0.8").c_str(), &st), 0);
}

// A caller not allowed by address is held while its names are looked up,
// then allowed by its confirmed name, or refused with AUTH_FAILED when it
// has none.
TEST_F(Held, CallerHeldUntilItsNamesAreKnown)
{
    char tmpl[] = "/tmp/vigild-held-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string allow = std::string(tmpl) + "/allow", deny = std::string(tmpl) + "/deny";
    FILE *f = fopen(allow.c_str(), "w");
    fputs("vigild: friend.example\n", f);
    fclose(f);
    f = fopen(deny.c_str(), "w");
    fputs("vigild: ALL\n", f);
    fclose(f);
    hosts_allow_table = allow.data();
    hosts_deny_table = deny.data();
    fake_set_hosts({{"friend.example", {}, {"127.0.0.2"}}});
    fake_defer_host_lookups = true;

    struct {
        const char *from;
        bool allowed;
    } cases[] = {{"127.0.0.2", true}, {"127.0.0.3", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        size_t a = connect_from(c.from);
        stat_call(a, 81, "10.0.0.5");
        EXPECT_EQ(nsm_calls_held(), 1);
        EXPECT_FALSE(has_reply(a));
        // The reverse lookup, then the forward one of the name found.
        while (fake_finish_host_lookups(true))
            loop_pass();
        loop_pass();
        EXPECT_EQ(nsm_calls_held(), 0);
        reply r = read_reply(a);
        EXPECT_EQ(r.xid, 81u);
        EXPECT_EQ(r.accepted, c.allowed);
        if (c.allowed)
            EXPECT_EQ(r.res.res_stat, STAT_SUCC);
        else
            EXPECT_EQ(r.stat, AUTH_FAILED);
    }
    unlink(allow.c_str());
    unlink(deny.c_str());
    rmdir(tmpl);
}

}  // namespace
