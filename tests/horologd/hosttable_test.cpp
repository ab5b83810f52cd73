// The host table.
#include "hosttable.h"

#include "fakes.h"
#include "orders.h"
#include "roles.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A name for every bucket, found by trying "h0", "h1", ...
const std::vector<std::string> &bucket_names()
{
    // Built on the first call and kept for later ones, so the search runs once per process. The
    // index into the vector is the bucket number, which lets a test choose the slot where a chain
    // head will land.
    static std::vector<std::string> names;
    if (names.empty()) {
        names.resize(HOST_TABLE_SIZE);
        int missing = HOST_TABLE_SIZE;
        // Ends only when every bucket has a name, bucket 0 included, so it relies on the hash
        // reaching all of them.
        for (int i = 0; missing > 0; i++) {
            std::string n = "h" + std::to_string(i);
            std::string &slot = names[host_hash(n.c_str())];
            if (slot.empty()) {
                slot = n;
                missing--;
            }
        }
    }
    return names;
}

// The first name of a bucket made of the prefix and a number.
std::string name_in_bucket(int b, const std::string &prefix)
{
    // No upper bound: the prefix must be short. Names alike in their first eight characters hash
    // alike, so an eight-character prefix would give the same bucket for every number and might
    // never match.
    for (int i = 0;; i++) {
        std::string n = prefix + std::to_string(i);
        if (host_hash(n.c_str()) == b)
            return n;
    }
}

// Another name of the same bucket as `name`, different from it.
std::string other_name_in_bucket(const std::string &name)
{
    // The "x" prefix keeps the result apart from the "h" names of bucket_names(), so it is a real
    // collision and not the same host again.
    return name_in_bucket(host_hash(name.c_str()), "x");
}

sockaddr_in addr_of(const char *text, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The entry must point into host_table. For a chain head the result equals the hash of its name;
// for another member it is whatever free slot was found.
int slot_of(const host_entry *e)
{
    return static_cast<int>(e - host_table);
}

// The order list is a ring through the own entry, which serves as its end mark and is left out.
// With no other host the result is empty.
std::vector<std::string> order_names()
{
    std::vector<std::string> v;
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next)
        v.push_back(e->name);
    return v;
}

// The tests tell the nets apart by address, to see which one an entry was added under.
net_entry net_a, net_b;

class HostTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_reset();
        tracing = 0;
        trace_file = nullptr;
        master_capable = 1;
        trusted_hosts = nullptr;
        std::strcpy(own_hostname, "self");
        // Empty whatever an earlier test left, then start afresh.
        if (own_entry->order_next != nullptr) {
            // remove_host returns the entry before the removed one in order, so the loop's own
            // step then reaches the next host. The null test covers a list that is not linked as a
            // ring.
            for (host_entry *e = own_entry->order_next; e != own_entry && e != nullptr; e = e->order_next)
                e = remove_host(e);
        }
        init_own_entry(own_hostname);
        ASSERT_EQ(0, host_count);
    }
};

TEST_F(HostTable, AddingAnExistingNameKeepsItsEntry)
{
    sockaddr_in a1 = addr_of("192.0.2.1", 525), a2 = addr_of("192.0.2.99", 999);
    host_entry *e = add_host("alpha", &a1, &net_a);
    EXPECT_EQ(1, host_count);
    EXPECT_EQ(1, e->must_set);
    EXPECT_EQ(0, e->miss_count);
    EXPECT_EQ(HOST_DOWN, e->delta);
    e->miss_count = 2;
    e->last_seq = 77;
    // A different address and net are passed on purpose: the known entry must keep its first ones.
    // Only its counters change, the miss count from 2 to 1 and the last sequence from 77 to 0.
    host_entry *again = add_host("alpha", &a2, &net_b);
    EXPECT_EQ(e, again);
    EXPECT_EQ(1, again->miss_count);
    EXPECT_EQ(0, again->last_seq);
    EXPECT_EQ(a1.sin_addr.s_addr, again->addr.sin_addr.s_addr);
    EXPECT_EQ(&net_a, again->host_net);
    again->miss_count = 0;
    // A miss count already at 0 stays there and does not go negative.
    EXPECT_EQ(0, add_host("alpha", &a2, &net_b)->miss_count);
    EXPECT_EQ(1, host_count);
}

TEST_F(HostTable, NamesSharingEightCharactersShareAChain)
{
    // The two names differ only in their ninth character, which the hash does not see.
    ASSERT_EQ(host_hash("timehost1"), host_hash("timehost2"));
    sockaddr_in a = addr_of("192.0.2.1", 525);
    host_entry *h1 = add_host("timehost1", &a, &net_a);
    int head_slot = slot_of(h1);
    EXPECT_EQ(host_hash("timehost1"), head_slot);
    host_entry *h2 = add_host("timehost2", &a, &net_a);
    EXPECT_NE(head_slot, slot_of(h2));
    EXPECT_EQ(1, host_table[head_slot].chain_head);
    EXPECT_EQ(0, h2->chain_head);
    EXPECT_EQ(h1, find_host("timehost1"));
    EXPECT_EQ(h2, find_host("timehost2"));
    EXPECT_EQ(nullptr, find_host("timehost3"));

    // Removing the head moves the other into the head slot.
    h2->delta = 42;
    remove_host(find_host("timehost1"));
    // h2 still points at the slot the entry has left, so it has to be looked up again. The delta
    // of 42 shows that the contents moved along with the name.
    host_entry *moved = find_host("timehost2");
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(head_slot, slot_of(moved));
    EXPECT_EQ(1, moved->chain_head);
    EXPECT_EQ(42, moved->delta);
    // Chains are rings too: a lone head is its own successor.
    EXPECT_EQ(moved, moved->hash_next);
    EXPECT_EQ(std::vector<std::string>{"timehost2"}, order_names());
    EXPECT_EQ(1, host_count);
}

TEST_F(HostTable, ANewHeadDisplacesAForeignChainMember)
{
    sockaddr_in a = addr_of("192.0.2.1", 525), b = addr_of("192.0.2.2", 600);
    std::string head = bucket_names()[500];
    std::string member = other_name_in_bucket(head);
    add_host(head.c_str(), &a, &net_a);
    host_entry *m = add_host(member.c_str(), &b, &net_b);
    int member_slot = slot_of(m);
    m->delta = -17;
    m->miss_count = 2;
    m->must_set = 0;
    // The member sits in a slot that is not its own bucket. A name hashing to exactly that slot
    // needs it as chain head, which forces the member out.
    std::string newcomer = bucket_names()[member_slot];
    host_entry *n = add_host(newcomer.c_str(), &a, &net_a);
    EXPECT_EQ(member_slot, slot_of(n));
    EXPECT_EQ(1, n->chain_head);

    host_entry *moved = find_host(member.c_str());
    ASSERT_NE(nullptr, moved);
    EXPECT_NE(member_slot, slot_of(moved));
    // These values all differ from those of a new entry (HOST_DOWN, 0 and 1), so they prove a move
    // and not a fresh add.
    EXPECT_EQ(-17, moved->delta);
    EXPECT_EQ(2, moved->miss_count);
    EXPECT_EQ(0, moved->must_set);
    EXPECT_EQ(b.sin_addr.s_addr, moved->addr.sin_addr.s_addr);
    EXPECT_EQ(b.sin_port, moved->addr.sin_port);
    EXPECT_EQ(&net_b, moved->host_net);
    EXPECT_EQ(0, moved->chain_head);
    EXPECT_NE(nullptr, find_host(head.c_str()));
    EXPECT_EQ(n, find_host(newcomer.c_str()));
    // Changing slots does not change the place in the order list: the member still stands before
    // the newcomer.
    EXPECT_EQ((std::vector<std::string>{head, member, newcomer}), order_names());
}

TEST_F(HostTable, RemovingDuringAWalkContinuesFromTheReturnedEntry)
{
    sockaddr_in a = addr_of("192.0.2.1", 525);
    // Order: h, m (h's chain member), x, y (x's chain member), z.
    std::string h = bucket_names()[100], m = other_name_in_bucket(h);
    std::string x = bucket_names()[200], y = other_name_in_bucket(x);
    std::string z = bucket_names()[300];
    add_host(h.c_str(), &a, &net_a);
    add_host(m.c_str(), &a, &net_a);
    add_host(x.c_str(), &a, &net_b);
    add_host(y.c_str(), &a, &net_a);
    add_host(z.c_str(), &a, &net_b);

    // A walk that removes m (a member whose chain successor is its order
    // predecessor h), then the head x whose member y moves into x's slot.
    std::vector<std::string> visited;
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next) {
        visited.push_back(e->name);
        if (e->name == m || e->name == x)
            e = remove_host(e);
    }
    EXPECT_EQ((std::vector<std::string>{h, m, x, y, z}), visited);
    EXPECT_EQ((std::vector<std::string>{h, y, z}), order_names());
    EXPECT_EQ(3, host_count);
    // y has taken over the head slot of bucket 200, yet the walk above saw it exactly once.
    EXPECT_EQ(200, slot_of(find_host(y.c_str())));

    // Of h, y and z only z was added under net_b.
    remove_net_hosts(&net_a);
    EXPECT_EQ(std::vector<std::string>{z}, order_names());
    EXPECT_EQ(nullptr, find_host(h.c_str()));
    EXPECT_EQ(nullptr, find_host(y.c_str()));
    EXPECT_NE(nullptr, find_host(z.c_str()));
}

// Fills every slot but the own one: one name per bucket 1..1012.
void fill_table()
{
    sockaddr_in a = addr_of("192.0.2.1", 525);
    // Each name finds its own bucket free and becomes a head there, so no chains form. A failed
    // assertion leaves only this helper, which is why callers may check host_count themselves.
    for (int b = 1; b < HOST_TABLE_SIZE; b++)
        ASSERT_EQ(b, slot_of(add_host(bucket_names()[b].c_str(), &a, &net_a)));
}

TEST_F(HostTable, FullTableRestartsAsSlave)
{
    fill_table();
    ASSERT_EQ(HOST_TABLE_SIZE - 1, host_count);
    sockaddr_in a = addr_of("192.0.2.3", 525);
    // A full table still admits a host it already knows, since that needs no new slot.
    EXPECT_EQ(&host_table[7], admit_host(bucket_names()[7].c_str(), &a, &net_a));

    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    tracing = 1;
    std::string extra = other_name_in_bucket(bucket_names()[7]);
    // The table itself only says it is full; admitting the host is what
    // gives up mastering.
    sockaddr_in from = addr_of("192.0.2.3", 525);
    EXPECT_EQ(nullptr, add_host(extra.c_str(), &from, &net_a));
    EXPECT_EQ(1, master_capable);
    EXPECT_EQ(nullptr, admit_host(extra.c_str(), &a, &net_a));
    restart_status r = full_table_restart(&net_a);
    EXPECT_EQ(RESTART_QUIT, r.code);
    EXPECT_EQ(&net_a, r.cause);
    // Closing the stream makes buf and len final; they must not be read before this.
    std::fclose(trace_file);
    trace_file = nullptr;
    tracing = 0;
    std::string trace(buf, len);
    std::free(buf);
    EXPECT_EQ(0, master_capable);
    EXPECT_EQ(HOST_TABLE_SIZE - 1, host_count);
    EXPECT_EQ(nullptr, find_host(extra.c_str()));
    EXPECT_EQ(0u, trace.find("no more slots in host table\nhost table: 1012 entries at "));
    // One line in all, although the host was refused twice.
    ASSERT_EQ(1u, fake_log_lines.size());
    EXPECT_EQ(std::to_string(LOG_ERR) + " no more slots in host table", fake_log_lines[0]);
}

TEST_F(HostTable, FreeSlotSearchStartsAtTheLastFreedSlotAndWrapsToSlotOne)
{
    fill_table();
    // The order of the two removals matters. The search begins at slot 1012, freed last, and takes
    // it; the next one wraps to slot 1, passes the occupied 1 and 2 and ends at 3.
    remove_host(&host_table[3]);
    remove_host(&host_table[HOST_TABLE_SIZE - 1]);  // the last freed slot
    sockaddr_in a = addr_of("192.0.2.1", 525);
    // Both new names chain onto the head in slot 10.
    std::string n1 = other_name_in_bucket(bucket_names()[10]);
    // The "y" prefix keeps this name different from n1, so it gets an entry of its own.
    std::string n2 = name_in_bucket(10, "y");
    host_entry *e1 = add_host(n1.c_str(), &a, &net_a);
    EXPECT_EQ(HOST_TABLE_SIZE - 1, slot_of(e1));
    host_entry *e2 = add_host(n2.c_str(), &a, &net_a);
    EXPECT_EQ(3, slot_of(e2));
    EXPECT_EQ(HOST_TABLE_SIZE - 1, host_count);
    EXPECT_EQ(e1, find_host(n1.c_str()));
    EXPECT_EQ(e2, find_host(n2.c_str()));
}

TEST_F(HostTable, LongNamesAreStoredAsTheirFirst64Characters)
{
    sockaddr_in a = addr_of("192.0.2.1", 525);
    std::string name(70, 'q');
    host_entry *e = add_host(name.c_str(), &a, &net_a);
    // Comparing as a C string also shows that a terminator follows the 64th character.
    EXPECT_EQ(std::string(64, 'q'), e->name);
}

// Captures print_host_table's output.
std::string printed(long slack)
{
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    print_host_table(slack);
    std::fclose(trace_file);
    trace_file = nullptr;
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST_F(HostTable, PrintWrapsLinesAndWritesAtMostOnceASecond)
{
    sockaddr_in a = addr_of("192.0.2.1", 525);
    // Eight names of 9 characters: 1 + 7 * 10 = 71, the eighth would make 81.
    std::vector<std::string> names;
    // The names share their first eight characters and so form a single chain, but they are
    // printed in the order they were added.
    for (int i = 0; i < 8; i++) {
        names.push_back("wrapname" + std::to_string(i));
        add_host(names.back().c_str(), &a, &net_a);
    }
    // The slack is counted in clock ticks, and this is one second of them.
    long second = sysconf(_SC_CLK_TCK);
    std::string out = printed(second);
    size_t body = out.find('\n', out.find("host table: 8 entries at "));
    ASSERT_NE(std::string::npos, body);
    // The date text ends with its own newline, then the format's.
    std::string names_part = out.substr(body + 2);
    std::string line1, line2;
    for (int i = 0; i < 7; i++)
        line1 += " " + names[i];
    line2 = " " + names[7];
    EXPECT_EQ(line1 + "\n" + line2 + "\n", names_part);

    EXPECT_EQ("", printed(0));       // within the second: nothing
    EXPECT_NE("", printed(second));  // with a second of slack: always
}

TEST_F(HostTable, NothingIsPrintedWithoutATraceFile)
{
    trace_file = nullptr;
    // The large slack rules out the once-a-second limit as the reason for silence. The test passes
    // if the call returns.
    print_host_table(1000000);
    SUCCEED();
}

}  // namespace
