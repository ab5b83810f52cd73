// Monitor records and list operations.
#include "monitor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "log.h"
#include "samehost.h"

watch_list_head watch_list;
watch_list_head pending_list;

// Records of watch_list by the address of their dotted-quad mon_name;
// records named otherwise are only counted and searched one by one.
static std::unordered_multimap<uint32_t, watch_entry *> watch_by_addr;
static int watch_loose_count;

// Callbacks in pending_list.
static int pending_callback_count;

// Transmitted entries of pending_list and the first of them.
static int pending_sent_count;
static watch_entry *pending_sent_head;

// Keeps the bookkeeping of the two lists when entry has just been linked.
static void note_linked(watch_list_head *list, watch_entry *entry)
{
    if (list == &watch_list) {
        uint32_t addr;
        if (parse_dotted_quad(entry->mon_name, &addr))
            watch_by_addr.emplace(addr, entry);
        else
            watch_loose_count++;
    } else if (list == &pending_list && entry->kind == PENDING_CALLBACK) {
        pending_callback_count++;
    }
    if (list == &pending_list && entry->due != 0) {
        pending_sent_count++;
        if (!entry->prev || entry->prev->due == 0)
            pending_sent_head = entry;
    }
}

// Keeps the bookkeeping of the two lists when entry is about to be unlinked.
static void note_unlinking(watch_list_head *list, watch_entry *entry)
{
    if (list == &watch_list) {
        uint32_t addr;
        if (!parse_dotted_quad(entry->mon_name, &addr)) {
            watch_loose_count--;
            return;
        }
        auto range = watch_by_addr.equal_range(addr);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == entry) {
                watch_by_addr.erase(it);
                break;
            }
        }
    } else if (list == &pending_list && entry->kind == PENDING_CALLBACK) {
        pending_callback_count--;
    }
    if (list == &pending_list && entry->due != 0) {
        pending_sent_count--;
        if (pending_sent_head == entry)
            pending_sent_head = entry->next;
    }
}

// Allocates a zeroed entry with copies of both names.
watch_entry *entry_new(const char *my_name, const char *mon_name, int32_t state)
{
    auto *e = static_cast<watch_entry *>(checked_malloc(sizeof(watch_entry)));
    memset(e, 0, sizeof *e);
    e->my_name = checked_strdup(my_name);
    e->mon_name = checked_strdup(mon_name);
    e->tries_left = MAX_TRIES;
    e->state = state;
    return e;
}

// Copies what a callback needs from a monitor record.
watch_entry *entry_clone(const watch_entry *entry)
{
    watch_entry *e = entry_new(entry->my_name, entry->mon_name, entry->state);
    e->my_prog = entry->my_prog;
    e->my_vers = entry->my_vers;
    e->my_proc = entry->my_proc;
    e->addr = entry->addr;
    memcpy(e->priv, entry->priv, sizeof e->priv);
    return e;
}

// Unlinks (when a list is given) and releases an entry.
void entry_free(watch_list_head *list, watch_entry *entry)
{
    if (list && *list)
        list_unlink(list, entry);
    if (entry->twin)
        entry->twin->twin = nullptr;
    free(entry->my_name);
    free(entry->mon_name);
    free(entry);
}

// Pushes an entry at the front.
void list_push_front(watch_list_head *list, watch_entry *entry)
{
    entry->prev = nullptr;
    entry->next = *list;
    if (*list)
        (*list)->prev = entry;
    *list = entry;
    note_linked(list, entry);
}

// Keeps the list ordered by due, equal due times in insertion order.
void list_insert_by_due(watch_list_head *list, watch_entry *entry)
{
    watch_entry *prev = nullptr;
    watch_entry *cur = *list;
    while (cur && cur->due <= entry->due) {
        prev = cur;
        cur = cur->next;
    }
    entry->prev = prev;
    entry->next = cur;
    if (cur)
        cur->prev = entry;
    if (prev)
        prev->next = entry;
    else
        *list = entry;
    note_linked(list, entry);
}

// Joins the neighbours of entry.
void list_unlink(watch_list_head *list, watch_entry *entry)
{
    note_unlinking(list, entry);
    if (entry->prev)
        entry->prev->next = entry->next;
    else if (*list == entry)
        *list = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    entry->next = nullptr;
    entry->prev = nullptr;
}

// Empties a list.
void list_free_all(watch_list_head *list)
{
    while (*list)
        entry_free(list, *list);
}

// Linear search by host comparison.
watch_entry *list_find_host(watch_entry *start, const char *name, bool by_my_name)
{
    for (watch_entry *e = start; e; e = e->next) {
        if (same_host(name, by_my_name ? e->my_name : e->mon_name))
            return e;
    }
    return nullptr;
}

// Adds the records indexed under addr that are not in out yet.
static void add_by_addr(uint32_t addr, std::vector<watch_entry *> *out)
{
    auto range = watch_by_addr.equal_range(addr);
    for (auto it = range.first; it != range.second; ++it) {
        if (std::find(out->begin(), out->end(), it->second) == out->end())
            out->push_back(it->second);
    }
}

// By the addresses of a lookup already made.
std::vector<watch_entry *> watch_find_resolved(const host_copy *h)
{
    std::vector<watch_entry *> out;
    for (int i = 0; i < h->addr_count; i++)
        add_by_addr(h->addrs[i], &out);
    uint32_t addr;
    if (parse_dotted_quad(h->name, &addr))
        add_by_addr(addr, &out);
    return out;
}

// Dotted quads straight from the index, a host name through one lookup,
// and the few records not named by a dotted quad one by one.
std::vector<watch_entry *> watch_find_all(const char *name)
{
    std::vector<watch_entry *> out;
    uint32_t addr;
    if (parse_dotted_quad(name, &addr)) {
        add_by_addr(addr, &out);
    } else if (looks_like_hostname(name) && !watch_by_addr.empty()) {
        host_copy h;
        if (host_lookup(name, &h)) {
            out = watch_find_resolved(&h);
            host_copy_free(&h);
        }
    }
    if (watch_loose_count > 0) {
        for (watch_entry *e = watch_list; e; e = e->next) {
            if (!parse_dotted_quad(e->mon_name, nullptr) && same_host(name, e->mon_name))
                out.push_back(e);
        }
    }
    return out;
}

// Any record for the host.
bool watch_has_host(const char *name)
{
    return !watch_find_all(name).empty();
}

// Count kept as entries are linked and unlinked.
int pending_callbacks()
{
    return pending_callback_count;
}

// Count kept as entries are linked and unlinked.
int pending_in_flight()
{
    return pending_sent_count;
}

// Pointer kept as entries are linked and unlinked.
watch_entry *pending_first_sent()
{
    return pending_sent_head;
}
