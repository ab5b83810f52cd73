// The host table: a fixed array of slots addressed by a hash of the host
// name, with chaining inside the array and a circular insertion-order list
// that starts and ends at this host's own entry in slot 0.
#include "hosttable.h"

#include "clock.h"
#include "trace.h"
#include "trust.h"

#include <cstring>

host_entry host_table[HOST_TABLE_SIZE];
host_entry *const own_entry = &host_table[0];
int host_count = 0;

// Slot at which the next search for a free slot starts.
static host_entry *free_cursor = &host_table[0];
// The bucket slot computed by the latest find_host; add_host uses it.
static host_entry *last_bucket = &host_table[0];
// Earliest tick count of the next host table print.
static long next_print_ticks = 0;

// A slot is free when its name is empty; slot 0 never is.
static int slot_free(const host_entry *slot)
{
    return slot != own_entry && slot->name[0] == '\0';
}

void init_own_entry(const char *name)
{
    std::memset(own_entry, 0, sizeof *own_entry);
    std::strncpy(own_entry->name, name, HOST_NAME_SIZE - 1);
    own_entry->hash_prev = own_entry->hash_next = own_entry;
    own_entry->order_prev = own_entry->order_next = own_entry;
    own_entry->chain_head = 1;
    own_entry->trusted = 1;
}

int host_hash(const char *name)
{
    unsigned h = 0;
    for (int i = 0; i < 8 && name[i] != '\0'; i++)
        h = (h << 2) ^ static_cast<unsigned char>(name[i]);
    return static_cast<int>(h % HOST_TABLE_SIZE);
}

host_entry *find_host(const char *name)
{
    host_entry *bucket = &host_table[host_hash(name)];
    last_bucket = bucket;
    if (slot_free(bucket))
        return nullptr;
    host_entry *e = bucket;
    do {
        if (std::strcmp(e->name, name) == 0)
            return e;
        e = e->hash_next;
    } while (e != bucket);
    return nullptr;
}

// The next free slot from free_cursor on, wrapping from the last slot to
// slot 1; leaves free_cursor just after it. The table is known not full.
static host_entry *take_free_slot()
{
    host_entry *f = free_cursor;
    while (!slot_free(f))
        f = f + 1 == &host_table[HOST_TABLE_SIZE] ? &host_table[1] : f + 1;
    free_cursor = f + 1 == &host_table[HOST_TABLE_SIZE] ? &host_table[1] : f + 1;
    return f;
}

// Moves the entry in slot `from` into the free slot `to`, repointing its
// hash chain and order list neighbours; `from` is left for the caller.
static void move_entry(host_entry *from, host_entry *to)
{
    host_entry *hp = from->hash_prev == from ? to : from->hash_prev;
    host_entry *hn = from->hash_next == from ? to : from->hash_next;
    host_entry *op = from->order_prev;
    host_entry *on = from->order_next;
    *to = *from;
    to->hash_prev = hp;
    to->hash_next = hn;
    hp->hash_next = to;
    hn->hash_prev = to;
    op->order_next = to;
    on->order_prev = to;
}

host_entry *add_host(const char *name, const sockaddr_in *addr, net_entry *net)
{
    host_entry *e = find_host(name);
    if (e != nullptr) {
        if (e->miss_count != 0)
            e->miss_count = 1;
        e->last_seq = 0;
        return e;
    }
    if (host_count >= HOST_TABLE_SIZE - 1)
        return nullptr;

    // Copy what the caller passed before any slot moves: it may point into
    // the table.
    sockaddr_in from = *addr;
    char copy[HOST_NAME_SIZE];
    std::strncpy(copy, name, HOST_NAME_SIZE - 1);
    copy[HOST_NAME_SIZE - 1] = '\0';

    host_entry *b = last_bucket;
    if (slot_free(b)) {
        e = b;
        std::memset(e, 0, sizeof *e);
        e->chain_head = 1;
        e->hash_prev = e->hash_next = e;
    } else {
        host_entry *f = take_free_slot();
        if (b->chain_head) {
            e = f;
            std::memset(e, 0, sizeof *e);
            e->hash_next = b;
            e->hash_prev = b->hash_prev;
            b->hash_prev->hash_next = e;
            b->hash_prev = e;
        } else {
            move_entry(b, f);
            e = b;
            std::memset(e, 0, sizeof *e);
            e->chain_head = 1;
            e->hash_prev = e->hash_next = e;
        }
    }
    e->addr = from;
    e->host_net = net;
    std::memcpy(e->name, copy, HOST_NAME_SIZE);
    e->trusted = is_trusted_host(e->name, &e->addr) ? 1 : 0;
    e->order_prev = own_entry->order_prev;
    e->order_next = own_entry;
    own_entry->order_prev->order_next = e;
    own_entry->order_prev = e;
    host_count++;
    e->miss_count = 0;
    e->must_set = 1;
    e->last_seq = 0;
    e->delta = HOST_DOWN;
    return e;
}

host_entry *remove_host(host_entry *entry)
{
    trace_line("remove %s\n", entry->name);
    host_entry *p = entry->order_prev;
    entry->order_prev->order_next = entry->order_next;
    entry->order_next->order_prev = entry->order_prev;
    host_entry *n = entry->hash_next;
    entry->hash_prev->hash_next = entry->hash_next;
    entry->hash_next->hash_prev = entry->hash_prev;

    host_entry *freed = entry;
    if (entry->chain_head && n != entry) {
        // The bucket keeps its head in its own slot: n moves in.
        if (p == n)
            p = entry;
        move_entry(n, entry);
        entry->chain_head = 1;
        freed = n;
    }
    freed->name[0] = '\0';
    freed->hash_next = nullptr;
    freed->order_next = nullptr;
    host_count--;
    free_cursor = freed;
    return p;
}

void remove_net_hosts(net_entry *net)
{
    print_host_table(clock_tick_rate());
    for (host_entry *e = own_entry->order_next; e != own_entry; e = e->order_next) {
        if (e->host_net == net)
            e = remove_host(e);
    }
    print_host_table(clock_tick_rate());
}

void print_host_table(long slack_ticks)
{
    if (!trace_active())
        return;
    long ticks = clock_ticks();
    if (ticks + slack_ticks < next_print_ticks)
        return;
    next_print_ticks = ticks + clock_tick_rate();
    trace_line("host table: %d entries at %s\n", host_count, now_string());
    int line_len = 1;
    const host_entry *e = own_entry->order_next;
    for (int i = 0; i < host_count && e != own_entry; i++, e = e->order_next) {
        int len = static_cast<int>(std::strlen(e->name));
        if (line_len + len + 1 > 79) {
            trace_line("\n");
            line_len = 0;
        }
        trace_line(" %s", e->name);
        line_len += len + 1;
    }
    trace_line("\n");
}
