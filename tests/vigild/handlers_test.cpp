// The address test that guards every monitor file name.
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "handlers.h"
#include "hostcache.h"
#include "monitor.h"
#include "state.h"

namespace
{

TEST(DottedQuad, Table)
{
    struct c {
        const char *s;
        bool ok;
    };
    const c cases[] = {
        {"10.0.0.5", true},    {"192.0.2.20", true},  {"127.1", true},       {"10.0.0.5 x", false},
        {"10.0.0.5\t", false}, {" 10.0.0.5", false},  {"server1", false},    {"", false},
        {"../state", false},   {"10.0.0.5/x", false}, {"10.0.0.256", false}, {"1.2.3.4.5", false},
    };
    for (const c &t : cases)
        EXPECT_EQ(is_dotted_quad(t.s), t.ok) << t.s;
}

// SM_NOTIFY among thousands of records: the matching ones get a callback,
// found by address without a single lookup.
TEST(Notify, CallbacksFoundByAddress)
{
    fake_set_hosts({{"beta", {}, {"192.0.2.20"}}});
    fake_log.clear();
    for (int i = 0; i < 3000; i++) {
        std::string name = "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        list_push_front(&watch_list, entry_new("127.0.0.1", name.c_str(), 0));
    }
    for (int proc : {16, 24}) {
        watch_entry *e = entry_new("127.0.0.1", "192.0.2.20", 0);
        e->my_prog = 100021;
        e->my_proc = proc;
        list_push_front(&watch_list, e);
    }
    fake_lookup_count = 0;
    char quad[] = "192.0.2.20";
    nsm_request req{};
    req.args.sm_notify_arg = {quad, 7};
    handle_sm_notify(&req);
    EXPECT_EQ(fake_lookup_count, 0);
    int callbacks = 0;
    for (watch_entry *p = pending_list; p; p = p->next) {
        EXPECT_EQ(p->kind, PENDING_CALLBACK);
        EXPECT_STREQ(p->mon_name, "192.0.2.20");
        EXPECT_EQ(p->state, 7);
        callbacks++;
    }
    EXPECT_EQ(callbacks, 2);
    // By name: one lookup; the state is already known, so no new callback.
    char name[] = "beta";
    req.args.sm_notify_arg = {name, 7};
    handle_sm_notify(&req);
    EXPECT_EQ(fake_lookup_count, 1);
    list_free_all(&pending_list);
    list_free_all(&watch_list);
}

// SM_STAT: a dotted quad without a lookup, a name looked up once.
TEST(Stat, AnswersWithoutRepeatedLookups)
{
    host_cache_clear();
    fake_set_hosts({{"alpha", {}, {"192.0.2.10"}}});
    fake_log.clear();
    local_state = 5;
    char quad[] = "10.0.0.5", known[] = "alpha", unknown[] = "nobody";
    for (int i = 0; i < 3; i++) {
        nsm_request a{}, b{}, c{};
        a.args.sm_stat_arg = {quad};
        b.args.sm_stat_arg = {known};
        c.args.sm_stat_arg = {unknown};
        EXPECT_EQ(handle_sm_stat(&a)->res_stat, STAT_SUCC);
        EXPECT_EQ(handle_sm_stat(&b)->res_stat, STAT_SUCC);
        sm_stat_res *r = handle_sm_stat(&c);
        EXPECT_EQ(r->res_stat, STAT_FAIL);
        EXPECT_EQ(r->state, 5);
    }
    EXPECT_EQ(fake_lookup_count, 2);
    // Every failed call keeps its log line.
    int lines = 0;
    for (auto &l : fake_log)
        lines += l.text == "gethostbyname error for nobody";
    EXPECT_EQ(lines, 3);
}

}  // namespace
