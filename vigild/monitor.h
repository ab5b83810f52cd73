// Monitor records and the two lists that hold them: watch_list (hosts that
// local requesters asked to be watched, newest first) and pending_list (calls
// still to make, ordered by due time).
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "samehost.h"

constexpr int MAX_TRIES = 5;
constexpr int PENDING_NOTIFY = 0;
constexpr int PENDING_CALLBACK = 1;

struct watch_entry {
    char *mon_name;  // monitored host (owned)
    char *my_name;   // requester name (owned)
    int32_t my_prog;
    int32_t my_vers;
    int32_t my_proc;
    unsigned char priv[16];
    uint32_t addr;  // IPv4, network byte order; 0 while unknown
    uint16_t port;  // network byte order; 0 while unknown
    int16_t tries_left;
    int32_t state;
    watch_entry *next;
    watch_entry *prev;
    uint32_t xid;
    time_t due;
    int kind;
    // A monitor record and its pending callback point at each other, so a
    // record has at most one callback queued; freeing either clears the link.
    watch_entry *twin;
    // Set when the state of a callback changed after it was sent: once the
    // lock manager answers, it is sent again with the latest state.
    int resend;
};

// A list is its head reference.
using watch_list_head = watch_entry *;

extern watch_list_head watch_list;
extern watch_list_head pending_list;

// A new entry with every field zero, tries_left MAX_TRIES, the given state
// and private copies of both names; the caller owns it.
watch_entry *entry_new(const char *my_name, const char *mon_name, int32_t state);

// A new entry with the names, state, program, version, procedure, address
// and private bytes of entry; transmission fields start fresh.
watch_entry *entry_clone(const watch_entry *entry);

// Unlinks the entry from list (when given and not empty), then releases it.
void entry_free(watch_list_head *list, watch_entry *entry);

// Makes entry the first of list.
void list_push_front(watch_list_head *list, watch_entry *entry);

// Inserts entry after every entry whose due is not later than its own.
void list_insert_by_due(watch_list_head *list, watch_entry *entry);

// Removes entry from list and clears its links.
void list_unlink(watch_list_head *list, watch_entry *entry);

// Frees every entry of list.
void list_free_all(watch_list_head *list);

// From start on, the first entry whose my_name (by_my_name) or mon_name is
// the same host as name; none when no entry matches.
watch_entry *list_find_host(watch_entry *start, const char *name, bool by_my_name);

// Every record of watch_list whose mon_name is the same host as name. The
// records are found by address: a dotted quad costs no lookup and a host
// name one lookup, however long the list.
std::vector<watch_entry *> watch_find_all(const char *name);

// The records of watch_list named by one of the looked-up host's
// addresses, or by its canonical name when that is a dotted quad.
std::vector<watch_entry *> watch_find_resolved(const host_copy *h);

// True when some record of watch_list names the same host as name.
bool watch_has_host(const char *name);

// Callbacks waiting in pending_list at most; a record whose callback finds
// no room is given up.
constexpr int MAX_PENDING_CALLBACKS = 4096;

// Callbacks now in pending_list.
int pending_callbacks();

// Entries of pending_list that have been transmitted at least once and are
// not finished: calls in flight. Entries not yet sent (due 0) are not counted.
int pending_in_flight();

// The first entry of pending_list that has been transmitted (due set); none
// when every entry is still waiting for its first transmission. Entries not
// yet sent always come first, so this is where the due times begin.
watch_entry *pending_first_sent();
