// Monitor records and the list operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "monitor.h"

namespace
{

// Returns the names from head to tail and checks on the way that each prev points at the entry
// just passed, the head's at null. Every comparison of order through this helper therefore tests
// the back links too.
std::vector<std::string> names(watch_entry *list)
{
    std::vector<std::string> out;
    watch_entry *prev = nullptr;
    for (watch_entry *e = list; e; e = e->next) {
        EXPECT_EQ(e->prev, prev) << e->mon_name;
        out.push_back(e->mon_name);
        prev = e;
    }
    return out;
}

// Sets the due time before the entry joins a list, because insertion places it by that value.
watch_entry *with_due(const char *name, time_t due)
{
    watch_entry *e = entry_new("me", name, -1);
    e->due = due;
    return e;
}

TEST(Lists, InsertByDueKeepsEqualTimesInInsertionOrder)
{
    watch_list_head list = nullptr;
    struct c {
        const char *name;
        time_t due;
    };
    // Traced: b (5) goes before a (10), c (10) after a, d (20) last, e (5) after b but before a,
    // and f (0) first.
    for (c t : {c{"a", 10}, {"b", 5}, {"c", 10}, {"d", 20}, {"e", 5}, {"f", 0}})
        list_insert_by_due(&list, with_due(t.name, t.due));
    EXPECT_EQ(names(list), (std::vector<std::string>{"f", "b", "e", "a", "c", "d"}));
    // New entries (due 0) pushed at the front go before older due-0 entries.
    list_push_front(&list, with_due("g", 0));
    EXPECT_EQ(names(list).front(), "g");
    list_free_all(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Lists, UnlinkHeadMiddleAndTail)
{
    watch_list_head list = nullptr;
    watch_entry *e[4];
    // Pushing at the front reverses the order, so the loop counts down to leave e[0], named a, at
    // the head.
    for (int i = 3; i >= 0; i--) {
        e[i] = with_due(std::string(1, static_cast<char>('a' + i)).c_str(), 0);
        list_push_front(&list, e[i]);
    }
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b", "c", "d"}));
    entry_free(&list, e[0]);
    EXPECT_EQ(names(list), (std::vector<std::string>{"b", "c", "d"}));
    entry_free(&list, e[2]);
    EXPECT_EQ(names(list), (std::vector<std::string>{"b", "d"}));
    // Unlinking only detaches the entry and clears both links; the test still owns it and frees it
    // below, with a null list because it is on none.
    list_unlink(&list, e[3]);
    EXPECT_EQ(e[3]->next, nullptr);
    EXPECT_EQ(e[3]->prev, nullptr);
    EXPECT_EQ(names(list), (std::vector<std::string>{"b"}));
    entry_free(nullptr, e[3]);
    list_free_all(&list);
}

TEST(Entries, NewAndCloneFields)
{
    watch_entry *e = entry_new("127.0.0.1", "10.0.0.5", 0);
    EXPECT_EQ(e->tries_left, MAX_TRIES);
    EXPECT_EQ(e->due, 0);
    EXPECT_EQ(e->kind, 0);
    e->my_prog = 100021;
    e->my_vers = 1;
    e->my_proc = 16;
    e->addr = 0x0100007f;
    // Port, XID, due time and tries get values a new entry would not have, so a clone that copied
    // them would fail the checks below.
    e->port = 99;
    e->xid = 7;
    e->due = 50;
    e->tries_left = 2;
    e->state = 7;
    memset(e->priv, 0xab, sizeof e->priv);
    watch_entry *c = entry_clone(e);
    EXPECT_STREQ(c->my_name, "127.0.0.1");
    EXPECT_STREQ(c->mon_name, "10.0.0.5");
    // The clone has its own copy of the name, so the two entries can be freed independently.
    EXPECT_NE(c->mon_name, e->mon_name);
    EXPECT_EQ(c->state, 7);
    EXPECT_EQ(c->my_prog, 100021);
    EXPECT_EQ(c->my_proc, 16);
    EXPECT_EQ(c->addr, 0x0100007fu);
    EXPECT_EQ(memcmp(c->priv, e->priv, 16), 0);
    // From here on, the progress of sending: a clone starts over with no port, no XID, due at once
    // and all its tries.
    EXPECT_EQ(c->port, 0);
    EXPECT_EQ(c->xid, 0u);
    EXPECT_EQ(c->due, 0);
    EXPECT_EQ(c->tries_left, MAX_TRIES);
    entry_free(nullptr, e);
    entry_free(nullptr, c);
}

TEST(Lists, FindHostWalksFromTheGivenEntry)
{
    fake_set_hosts({{"server.example", {"server1"}, {"10.0.0.5"}}});
    watch_list_head list = nullptr;
    for (const char *n : {"10.0.0.5", "10.0.0.6", "server1", "10.0.0.5"})
        list_push_front(&list, entry_new("127.0.0.1", n, 0));
    int found = 0;
    // The search includes the entry it is given, so it resumes at e->next; passing e would return
    // the same entry forever. Three of the four match: two by the address itself and server1
    // through its host entry.
    for (watch_entry *e = list_find_host(list, "10.0.0.5", false); e; e = list_find_host(e->next, "10.0.0.5", false))
        found++;
    EXPECT_EQ(found, 3);
    // With true the search compares my_name instead of mon_name; all entries share that name, so
    // the head is returned.
    EXPECT_EQ(list_find_host(list, "127.0.0.1", true), list);
    EXPECT_EQ(list_find_host(list, "10.0.0.7", false), nullptr);
    list_free_all(&list);
}

TEST(WatchList, FoundByAddressWithoutLookups)
{
    fake_set_hosts({{"server.example", {"server1"}, {"10.0.0.5"}}, {"two.example", {}, {"10.0.0.6", "10.0.0.7"}}});
    std::vector<watch_entry *> made;
    for (int i = 0; i < 5000; i++) {
        std::string name = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        made.push_back(entry_new("127.0.0.1", name.c_str(), 0));
        list_push_front(&watch_list, made.back());
    }
    watch_entry *a = entry_new("127.0.0.1", "10.0.0.5", 0);
    watch_entry *b = entry_new("127.0.0.1", "10.0.0.5", 0);
    watch_entry *c = entry_new("127.0.0.1", "10.0.0.7", 0);
    for (watch_entry *e : {a, b, c})
        list_push_front(&watch_list, e);
    fake_lookup_count = 0;
    EXPECT_EQ(watch_find_all("10.0.0.5").size(), 2u);
    EXPECT_EQ(watch_find_all("10.2.19.250").size(), 1u);
    EXPECT_TRUE(watch_find_all("10.0.0.8").empty());
    EXPECT_FALSE(watch_has_host("10.0.0.6"));
    EXPECT_EQ(fake_lookup_count, 0);
    // A host name: one lookup, whose addresses are then found by address.
    EXPECT_EQ(watch_find_all("server1").size(), 2u);
    EXPECT_EQ(watch_find_all("two.example"), std::vector<watch_entry *>{c});
    EXPECT_TRUE(watch_find_all("unknown").empty());
    // One lookup for each of the three names, the unknown one included.
    EXPECT_EQ(fake_lookup_count, 3);

    // Removing records removes them from the index too.
    entry_free(&watch_list, a);
    EXPECT_EQ(watch_find_all("10.0.0.5"), std::vector<watch_entry *>{b});
    // Unlinking alone must drop the index entry, as b stays allocated until it is freed below; an
    // index that kept it would then hold a dangling pointer.
    list_unlink(&watch_list, b);
    EXPECT_TRUE(watch_find_all("10.0.0.5").empty());
    entry_free(nullptr, b);
    list_free_all(&watch_list);
    EXPECT_TRUE(watch_find_all("10.0.0.7").empty());
    EXPECT_TRUE(watch_find_all("10.2.0.1").empty());
}

TEST(WatchList, RecordsNotNamedByADottedQuadAreStillFound)
{
    fake_set_hosts({{"server.example", {"server1"}, {"10.0.0.5"}}});
    watch_entry *loose = entry_new("127.0.0.1", "server1", 0);
    watch_entry *other = entry_new("127.0.0.1", "10.5", 0);
    watch_entry *quad = entry_new("127.0.0.1", "10.0.0.5", 0);
    for (watch_entry *e : {loose, other, quad})
        list_push_front(&watch_list, e);
    // The result follows list order, newest first, although quad matches by its text while 10.5
    // and server1 match only once resolved to 10.0.0.5.
    EXPECT_EQ(watch_find_all("10.0.0.5"), (std::vector<watch_entry *>{quad, other, loose}));
    // Host names match whatever their case.
    EXPECT_EQ(watch_find_all("SERVER1").size(), 3u);
    entry_free(&watch_list, loose);
    entry_free(&watch_list, other);
    fake_lookup_count = 0;
    EXPECT_EQ(watch_find_all("10.0.0.5"), std::vector<watch_entry *>{quad});
    // With the last record not named by a dotted quad gone, a query by address needs no lookup
    // again.
    EXPECT_EQ(fake_lookup_count, 0);
    list_free_all(&watch_list);
}

TEST(PendingList, TransmittedEntriesCountedAndFoundAfterTheNewOnes)
{
    // A reference, so that &list is the address of the global head itself; with a copy,
    // pending_list would not change.
    watch_list_head &list = pending_list;
    list_free_all(&list);
    watch_entry *sent1 = with_due("s1", 1005);
    watch_entry *sent2 = with_due("s2", 1010);
    list_insert_by_due(&list, sent2);
    // Inserted second but due earlier, so it must take over as the first transmitted entry.
    list_insert_by_due(&list, sent1);
    EXPECT_EQ(pending_first_sent(), sent1);
    for (const char *n : {"n1", "n2"})
        list_push_front(&list, with_due(n, 0));
    // Due 0 marks an entry not yet sent: n1 and n2 are in the list but not counted.
    EXPECT_EQ(pending_in_flight(), 2);
    EXPECT_EQ(pending_first_sent(), sent1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"n2", "n1", "s1", "s2"}));
    // The first new entry is sent: it goes after both, the first sent stays.
    watch_entry *n2 = list;
    // The due time changes only while the entry is off the list, since both its place and whether
    // it counts as in flight depend on it.
    list_unlink(&list, n2);
    n2->due = 1015;
    list_insert_by_due(&list, n2);
    EXPECT_EQ(pending_in_flight(), 3);
    EXPECT_EQ(pending_first_sent(), sent1);
    entry_free(&list, sent1);
    // Freeing the first transmitted entry passes that role to its successor, here from 1005 to
    // 1010 and then to 1015.
    EXPECT_EQ(pending_first_sent(), sent2);
    entry_free(&list, sent2);
    EXPECT_EQ(pending_first_sent(), n2);
    EXPECT_EQ(pending_in_flight(), 1);
    list_free_all(&list);
    // Freeing the whole list must also reset the count and the first transmitted entry, which
    // would otherwise point at freed memory.
    EXPECT_EQ(pending_in_flight(), 0);
    EXPECT_EQ(pending_first_sent(), nullptr);
}

}  // namespace
