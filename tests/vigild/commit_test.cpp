// The handlers of the monitor files on a scratch directory, and the group
// commit: the requests of one pass are applied, the directory synced once,
// then every reply sent, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dispatch.h"
#include "fake_platform.h"
#include "handlers.h"
#include "hostcache.h"
#include "monfiles.h"
#include "monitor.h"
#include "nsm.h"
#include "state.h"

namespace
{

char loopback[] = "127.0.0.1";
char priv[SM_PRIV_SIZE] = {1, 2, 3};

struct Commit : ::testing::Test {
    std::string dir;
    std::vector<std::string> names;  // keeps the request strings alive

    void SetUp() override
    {
        fake_fsync_errno = 0;
        char tmpl[] = "/tmp/vigild-commit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sm_dir = dir + "/sm";
        sm_bak_dir = dir + "/sm.bak";
        static char host[] = "testhost";
        local_name = host;
        local_state = 7;
        fake_set_hosts({{"localhost", {}, {"127.0.0.1"}}});
        migrate_monitor_files();
        fake_events.clear();
        fake_sent.clear();
        fake_log.clear();
        fake_fsync_errno = 0;
        names.reserve(64);
    }
    void TearDown() override
    {
        list_free_all(&watch_list);
        list_free_all(&pending_list);
        for (const std::string &d : {sm_dir, sm_bak_dir}) {
            for (const std::string &f : files(d))
                unlink((d + "/" + f).c_str());
            rmdir(d.c_str());
        }
        rmdir(dir.c_str());
    }
    static std::set<std::string> files(const std::string &d)
    {
        std::set<std::string> out;
        DIR *dp = opendir(d.c_str());
        while (dp && (errno = 0, true)) {
            struct dirent *de = readdir(dp);
            if (!de)
                break;
            if (de->d_name[0] != '.')
                out.insert(de->d_name);
        }
        if (dp)
            closedir(dp);
        return out;
    }
    char *keep(const std::string &s)
    {
        names.push_back(s);
        return names.back().data();
    }
    nsm_request mon_req(const std::string &host, int proc = 16)
    {
        nsm_request r{};
        r.caller.sin_family = AF_INET;
        r.caller.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r.local = true;
        r.args.sm_mon_arg.mon_id.mon_name = keep(host);
        r.args.sm_mon_arg.mon_id.my_id = {loopback, NLM_PROG, 1, proc};
        memcpy(r.args.sm_mon_arg.priv, priv, sizeof priv);
        return r;
    }
    nsm_request unmon_req(const std::string &host, int proc = 16)
    {
        nsm_request r = mon_req(host, proc);
        nsm_request u{};
        u.caller = r.caller;
        u.local = true;
        u.args.sm_unmon_arg = r.args.sm_mon_arg.mon_id;
        return u;
    }
    static reply_route route(uint16_t port, uint32_t xid)
    {
        reply_route r{};
        r.fd = 3;
        r.to.sin_family = AF_INET;
        r.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r.to.sin_port = htons(port);
        r.xid = xid;
        return r;
    }
    // Runs a request as the glue does; 1 when its reply was queued.
    static int serve(unsigned long proc, nsm_request *req, const reply_route *rt, void **result = nullptr)
    {
        void *res;
        bool failed;
        int queued = nsm_handle(proc, req, rt, &res, &failed);
        if (result)
            *result = res;
        return queued;
    }
};

// The XID, accept status and, for an accepted reply, the result of a sent datagram.
struct decoded_reply {
    uint32_t xid;
    int accept_stat;
    sm_stat_res res;
};

decoded_reply decode_mon_reply(const fake_datagram &d)
{
    decoded_reply out{};
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&out.res);
    msg.acpted_rply.ar_results.proc = xdr_proc(xdr_sm_stat_res);
    XDR xdrs;
    std::vector<unsigned char> bytes = d.bytes;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_replymsg(&xdrs, &msg));
    xdr_destroy(&xdrs);
    out.xid = msg.rm_xid;
    out.accept_stat = msg.acpted_rply.ar_stat;
    return out;
}

TEST_F(Commit, OnePassOneDirectorySyncThenTheRepliesInOrder)
{
    nsm_request a = mon_req("10.0.0.1"), b = mon_req("10.0.0.2"), c = mon_req("10.0.0.3"), s{};
    s.args.sm_stat_arg.mon_name = loopback;
    reply_route ra = route(801, 11), rb = route(802, 12), rc = route(803, 13), rs = route(804, 14);
    EXPECT_EQ(serve(SM_MON, &a, &ra), 1);
    EXPECT_EQ(serve(SM_MON, &b, &rb), 1);
    // A request that changes no file is answered at once by the glue.
    EXPECT_EQ(serve(SM_STAT, &s, &rs), 0);
    EXPECT_EQ(serve(SM_MON, &c, &rc), 1);
    EXPECT_TRUE(fake_events.empty());
    EXPECT_EQ(nsm_replies_waiting(), 3);
    nsm_end_of_pass();
    const std::vector<std::string> want = {
        "fsync " + sm_dir + "/10.0.0.1", "fsync " + sm_dir + "/10.0.0.2", "fsync " + sm_dir + "/10.0.0.3",
        "fsync " + sm_dir, "send 801", "send 802", "send 803"};
    EXPECT_EQ(fake_events, want);
    ASSERT_EQ(fake_sent.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        decoded_reply r = decode_mon_reply(fake_sent[i]);
        EXPECT_EQ(r.xid, 11 + i);
        EXPECT_EQ(r.accept_stat, SUCCESS);
        EXPECT_EQ(r.res.res_stat, STAT_SUCC);
        EXPECT_EQ(r.res.state, 7);
    }
    EXPECT_EQ(files(sm_dir), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    // Nothing changes: a duplicate and a second requester's record for a
    // host already on disk are answered at once, with no sync.
    fake_events.clear();
    nsm_request dup = mon_req("10.0.0.1"), other = mon_req("10.0.0.1", 24);
    EXPECT_EQ(serve(SM_MON, &dup, &ra), 0);
    EXPECT_EQ(serve(SM_MON, &other, &ra), 0);
    nsm_end_of_pass();
    EXPECT_TRUE(fake_events.empty());

    // Removals: the record of the second requester keeps the file; the
    // last removal takes it and waits for the directory's sync.
    nsm_request u1 = unmon_req("10.0.0.1", 24), u2 = unmon_req("10.0.0.1"), u3 = unmon_req("10.0.0.2");
    EXPECT_EQ(serve(SM_UNMON, &u1, &ra), 0);
    EXPECT_EQ(serve(SM_UNMON, &u2, &ra), 1);
    EXPECT_EQ(serve(SM_UNMON, &u3, &rb), 1);
    nsm_end_of_pass();
    EXPECT_EQ(fake_events, (std::vector<std::string>{"fsync " + sm_dir, "send 801", "send 802"}));
    EXPECT_EQ(files(sm_dir), (std::set<std::string>{"10.0.0.3"}));

    // SM_UNMON_ALL: one sync for all its removals.
    fake_events.clear();
    nsm_request d = mon_req("10.0.0.4");
    EXPECT_EQ(serve(SM_MON, &d, &ra), 1);
    nsm_request all{};
    all.args.sm_unmon_all_arg = {loopback, NLM_PROG, 1, 16};
    EXPECT_EQ(serve(SM_UNMON_ALL, &all, &rb), 1);
    nsm_end_of_pass();
    // The file made and removed in the same pass needs no sync of its own.
    EXPECT_EQ(fake_events, (std::vector<std::string>{"fsync " + sm_dir, "send 801", "send 802"}));
    EXPECT_TRUE(files(sm_dir).empty());
    EXPECT_EQ(watch_list, nullptr);
}

// Without a route (a stream transport) the request commits on its own
// before the glue sends its reply.
TEST_F(Commit, UnroutedRequestCommitsBeforeItsReply)
{
    nsm_request a = mon_req("10.0.0.9");
    void *res = nullptr;
    EXPECT_EQ(serve(SM_MON, &a, nullptr, &res), 0);
    EXPECT_EQ(fake_events, (std::vector<std::string>{"fsync " + sm_dir + "/10.0.0.9", "fsync " + sm_dir}));
    EXPECT_EQ(static_cast<sm_stat_res *>(res)->res_stat, STAT_SUCC);
}

// A sync that fails is logged and every reply of the pass says so.
TEST_F(Commit, FailedSyncAnswersStatFail)
{
    fake_fsync_errno = EIO;
    nsm_request a = mon_req("10.0.0.5");
    reply_route ra = route(801, 21);
    EXPECT_EQ(serve(SM_MON, &a, &ra), 1);
    nsm_end_of_pass();
    ASSERT_EQ(fake_sent.size(), 1u);
    decoded_reply r = decode_mon_reply(fake_sent[0]);
    EXPECT_EQ(r.res.res_stat, STAT_FAIL);
    EXPECT_EQ(r.res.state, -1);
    bool logged = false;
    for (auto &l : fake_log)
        logged |= l.text.rfind("fsync (" + sm_dir, 0) == 0 && l.text.find("Input/output error") != std::string::npos;
    EXPECT_TRUE(logged);
}

// What a failed sync left unsynced is synced again before any later reply
// counts on it: the datagram replies waiting behind a stream request whose
// commit failed, and a repeated SM_MON for the record kept after a failure.
TEST_F(Commit, FailedSyncLeavesTheChangeUncommitted)
{
    nsm_request a = mon_req("10.0.0.5"), b = mon_req("10.0.0.6");
    reply_route ra = route(801, 41);
    EXPECT_EQ(serve(SM_MON, &a, &ra), 1);
    fake_fsync_errno = EIO;
    void *res = nullptr;
    EXPECT_EQ(serve(SM_MON, &b, nullptr, &res), 0);
    EXPECT_EQ(static_cast<sm_stat_res *>(res)->res_stat, STAT_FAIL);
    fake_fsync_errno = 0;
    fake_events.clear();
    nsm_end_of_pass();
    const std::vector<std::string> want = {"fsync " + sm_dir + "/10.0.0.5", "fsync " + sm_dir + "/10.0.0.6",
                                           "fsync " + sm_dir, "send 801"};
    EXPECT_EQ(fake_events, want);
    ASSERT_EQ(fake_sent.size(), 1u);
    EXPECT_EQ(decode_mon_reply(fake_sent[0]).res.res_stat, STAT_SUCC);

    // The record of a failed SM_MON stays; its repeat waits for a sync.
    fake_sent.clear();
    fake_fsync_errno = EIO;
    nsm_request c = mon_req("10.0.0.7");
    EXPECT_EQ(serve(SM_MON, &c, &ra), 1);
    nsm_end_of_pass();
    ASSERT_EQ(fake_sent.size(), 1u);
    EXPECT_EQ(decode_mon_reply(fake_sent[0]).res.res_stat, STAT_FAIL);
    fake_fsync_errno = 0;
    fake_events.clear();
    nsm_request again = mon_req("10.0.0.7");
    EXPECT_EQ(serve(SM_MON, &again, &ra), 1);
    nsm_end_of_pass();
    EXPECT_EQ(fake_events, (std::vector<std::string>{"fsync " + sm_dir + "/10.0.0.7", "fsync " + sm_dir, "send 801"}));
    EXPECT_EQ(decode_mon_reply(fake_sent.back()).res.res_stat, STAT_SUCC);
}

// Every form the address parser takes is recorded as its dotted quad;
// addresses that name no single host are refused.
TEST_F(Commit, AddressFormsAreRecordedCanonically)
{
    struct c {
        const char *given;
        const char *file;  // none: refused
    };
    const c cases[] = {
        {"10.1", "10.0.0.1"},          {"198.51.102", "198.51.0.102"}, {"012.0.0.8", "10.0.0.8"},
        {"0x0a.0.0.2", "10.0.0.2"},    {"167772163", "10.0.0.3"},       {"0.0.0.0", nullptr},
        {"224.0.0.1", nullptr},        {"239.255.255.250", nullptr},    {"255.255.255.255", nullptr},
        {"10.0.0.7", "10.0.0.7"},   {"10.0.0.1", "10.0.0.1"},
    };
    for (const c &t : cases) {
        nsm_request r = mon_req(t.given);
        void *res = nullptr;
        serve(SM_MON, &r, nullptr, &res);
        auto *sr = static_cast<sm_stat_res *>(res);
        if (t.file) {
            EXPECT_EQ(sr->res_stat, STAT_SUCC) << t.given;
            EXPECT_TRUE(files(sm_dir).count(t.file)) << t.given;
            EXPECT_EQ(watch_find_all(t.file).size(), 1u) << t.given;
        } else {
            EXPECT_EQ(sr->res_stat, STAT_FAIL) << t.given;
            EXPECT_EQ(sr->state, -1);
        }
    }
    EXPECT_EQ(files(sm_dir).size(), 6u);
}

// SM_SIMU_CRASH forgets the records and ends the cycle; the files stay
// for the next cycle to move aside.
TEST_F(Commit, SimulatedCrashKeepsTheFiles)
{
    nsm_request a = mon_req("10.0.0.1");
    serve(SM_MON, &a, nullptr);
    restart_requested = 0;
    nsm_request none{};
    EXPECT_EQ(serve(SM_SIMU_CRASH, &none, nullptr), 0);
    EXPECT_EQ(restart_requested, 1);
    EXPECT_EQ(watch_list, nullptr);
    EXPECT_EQ(files(sm_dir), (std::set<std::string>{"10.0.0.1"}));
    fake_events.clear();
    migrate_monitor_files();
    EXPECT_TRUE(files(sm_dir).empty());
    EXPECT_EQ(files(sm_bak_dir), (std::set<std::string>{"10.0.0.1"}));
    // The backup directory's new name is durable before the old one goes.
    EXPECT_EQ(fake_events, (std::vector<std::string>{"fsync " + sm_bak_dir, "fsync " + sm_dir}));
    restart_requested = 0;
}

}  // namespace

namespace
{

// SM_STAT for a name not known yet waits for its lookup without holding
// anything else up; one lookup serves every caller of the same name, and a
// lookup past its deadline answers as an unknown name.
TEST_F(Commit, StatRepliesWaitForTheirLookup)
{
    host_cache_clear();
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    fake_defer_lookups = true;
    fake_lookup_count = 0;
    char alpha[] = "alpha", slow[] = "slow", quad[] = "10.0.0.5";
    nsm_request a{}, b{}, q{}, s{};
    a.args.sm_stat_arg.mon_name = alpha;
    b.args.sm_stat_arg.mon_name = alpha;
    q.args.sm_stat_arg.mon_name = quad;
    s.args.sm_stat_arg.mon_name = slow;
    reply_route ra = route(801, 31), rb = route(802, 32), rq = route(803, 33), rs = route(804, 34);
    EXPECT_EQ(serve(SM_STAT, &a, &ra), 1);
    EXPECT_EQ(serve(SM_STAT, &b, &rb), 1);
    void *res = nullptr;
    EXPECT_EQ(serve(SM_STAT, &q, &rq, &res), 0);
    EXPECT_EQ(static_cast<sm_stat_res *>(res)->res_stat, STAT_SUCC);
    EXPECT_EQ(serve(SM_STAT, &s, &rs), 1);
    EXPECT_EQ(fake_lookup_count, 2);
    EXPECT_TRUE(fake_sent.empty());

    // The deadline passes for both; then alpha's answer comes (and is kept).
    fake_now += LOOKUP_DEADLINE;
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    host_cache_serve(&r, &w);
    ASSERT_EQ(fake_sent.size(), 3u);
    std::vector<uint32_t> xids;
    for (size_t i = 0; i < 3; i++) {
        decoded_reply d = decode_mon_reply(fake_sent[i]);
        xids.push_back(d.xid);
        EXPECT_EQ(d.res.res_stat, STAT_FAIL);
        EXPECT_EQ(d.res.state, 7);
    }
    // The callers of one name in the order they asked.
    auto at = [&](uint32_t x) { return std::find(xids.begin(), xids.end(), x) - xids.begin(); };
    EXPECT_LT(at(31), at(32));
    EXPECT_LT(at(34), 3);
    EXPECT_EQ(fake_finish_lookups(true), 2);
    EXPECT_EQ(fake_sent.size(), 3u);
    // Kept: the next SM_STAT for alpha is answered at once, known.
    fake_lookup_count = 0;
    EXPECT_EQ(serve(SM_STAT, &a, &ra, &res), 0);
    EXPECT_EQ(static_cast<sm_stat_res *>(res)->res_stat, STAT_SUCC);
    EXPECT_EQ(fake_lookup_count, 0);

    // Answered in time: the reply carries the answer.
    host_cache_clear();
    EXPECT_EQ(serve(SM_STAT, &a, &ra), 1);
    EXPECT_EQ(fake_finish_lookups(true), 1);
    ASSERT_EQ(fake_sent.size(), 4u);
    EXPECT_EQ(decode_mon_reply(fake_sent[3]).res.res_stat, STAT_SUCC);
    fake_defer_lookups = false;
    fake_now = 1000;
}

// A reply still waiting for its lookup when SM_SIMU_CRASH starts a new cycle
// is not sent: the datagram socket it came in on is gone, and its descriptor
// number may belong to another socket by then. The caller asks again.
TEST_F(Commit, StatReplyOfAnEndedCycleIsNotSent)
{
    host_cache_clear();
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    fake_defer_lookups = true;
    char alpha[] = "alpha";
    nsm_request a{};
    a.args.sm_stat_arg.mon_name = alpha;
    reply_route ra = route(801, 61);
    EXPECT_EQ(serve(SM_STAT, &a, &ra), 1);
    uint16_t cycle = cycle_count;
    cycle_count++;
    EXPECT_EQ(fake_finish_lookups(true), 1);
    EXPECT_TRUE(fake_sent.empty());
    cycle_count = cycle;
    // In the same cycle the answer goes out.
    host_cache_clear();
    EXPECT_EQ(serve(SM_STAT, &a, &ra), 1);
    EXPECT_EQ(fake_finish_lookups(true), 1);
    EXPECT_EQ(fake_sent.size(), 1u);
    fake_defer_lookups = false;
}

// A flood of SM_STAT calls for new names while the name servers are silent
// holds at most LOOKUP_WAITERS_MAX replies; the calls beyond get no answer
// (their callers ask again) and start no lookup.
TEST_F(Commit, StatRepliesWaitingAreBounded)
{
    host_cache_clear();
    fake_set_hosts({});
    fake_defer_lookups = true;
    fake_lookup_count = 0;
    std::vector<std::string> flood;
    flood.reserve(LOOKUP_WAITERS_MAX + 1);
    for (int i = 0; i <= LOOKUP_WAITERS_MAX; i++)
        flood.push_back("name" + std::to_string(i) + ".example");
    reply_route rt = route(801, 51);
    for (int i = 0; i <= LOOKUP_WAITERS_MAX; i++) {
        nsm_request s{};
        s.args.sm_stat_arg.mon_name = flood[static_cast<size_t>(i)].data();
        EXPECT_EQ(serve(SM_STAT, &s, &rt), 1);
    }
    EXPECT_EQ(fake_lookup_count, LOOKUP_WAITERS_MAX);
    fake_now += LOOKUP_DEADLINE;
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    host_cache_serve(&r, &w);
    EXPECT_EQ(fake_sent.size(), static_cast<size_t>(LOOKUP_WAITERS_MAX));
    // Room again once they are answered.
    fake_sent.clear();
    nsm_request last{};
    last.args.sm_stat_arg.mon_name = flood.back().data();
    EXPECT_EQ(serve(SM_STAT, &last, &rt), 1);
    fake_finish_lookups(false);
    fake_now += LOOKUP_DEADLINE;
    host_cache_serve(&r, &w);
    EXPECT_EQ(fake_sent.size(), 1u);
    fake_defer_lookups = false;
    fake_now = 1000;
    host_cache_clear();
}

// SM_UNMON and SM_UNMON_ALL naming hosts by name do not hold the loop for
// the resolver: the call is dropped unanswered, nothing changed, while the
// names are looked up on the asynchronous resolver, and its retransmission
// is served from the kept answers.
TEST_F(Commit, UnmonByNameWaitsForItsLookupsWithoutBlocking)
{
    host_answers_clear();
    fake_set_hosts({{"localhost", {}, {"127.0.0.1"}}, {"peer", {}, {"10.0.0.8"}}});
    nsm_request m = mon_req("10.0.0.8"), m2 = mon_req("10.0.0.9");
    serve(SM_MON, &m, nullptr);
    serve(SM_MON, &m2, nullptr);
    fake_defer_host_lookups = true;
    fake_host_lookups_started = 0;
    fake_lookup_count = 0;
    fake_sent.clear();
    nsm_request u = unmon_req("peer");
    u.args.sm_unmon_arg.my_id.my_name = keep("localhost");
    reply_route ru = route(805, 61);
    void *res = &u;
    EXPECT_EQ(serve(SM_UNMON, &u, &ru, &res), 1);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(serve(SM_UNMON, &u, &ru), 1);
    nsm_request all{};
    all.args.sm_unmon_all_arg = {keep("localhost"), NLM_PROG, 1, 16};
    EXPECT_EQ(serve(SM_UNMON_ALL, &all, &ru), 1);
    nsm_end_of_pass();
    EXPECT_TRUE(fake_sent.empty());
    EXPECT_EQ(fake_lookup_count, 0);
    EXPECT_EQ(fake_host_lookups_started, 2);
    EXPECT_EQ(files(sm_dir), (std::set<std::string>{"10.0.0.8", "10.0.0.9"}));

    EXPECT_EQ(fake_finish_host_lookups(true), 2);
    fake_defer_host_lookups = false;
    fake_lookup_count = 0;
    EXPECT_EQ(serve(SM_UNMON, &u, &ru), 1);
    nsm_end_of_pass();
    EXPECT_EQ(files(sm_dir), (std::set<std::string>{"10.0.0.9"}));
    EXPECT_EQ(serve(SM_UNMON_ALL, &all, &ru), 1);
    nsm_end_of_pass();
    EXPECT_TRUE(files(sm_dir).empty());
    EXPECT_EQ(fake_lookup_count, 0);
    EXPECT_EQ(fake_host_lookups_started, 2);
    EXPECT_EQ(fake_sent.size(), 2u);
    host_answers_clear();
}

}  // namespace
