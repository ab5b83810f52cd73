// Monitor records and list operations.
#include "monitor.h"

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "samehost.h"

watch_list_head watch_list;
watch_list_head pending_list;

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
}

// Joins the neighbours of entry.
void list_unlink(watch_list_head *list, watch_entry *entry)
{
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
