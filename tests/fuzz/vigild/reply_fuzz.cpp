// Feeds arbitrary datagrams to the notification engine's reply reader: the
// header decoder must stay inside the bytes given and accept only known
// status values, and a datagram that reaches a waiting entry (its XID is
// taken from the input, so most do) must leave the lists consistent. Only
// callbacks and port queries are used: nothing here touches a file.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include "fake_platform.h"
#include "monitor.h"
#include "notify.h"
#include "rpcreply.h"
#include "log.h"
#include "monfiles.h"
#include "nsm.h"
#include "state.h"

// Checks what the decoder promises about a decoded header.
static void check_decoded(const unsigned char *data, size_t size)
{
    rpc_reply r;
    if (!reply_decode(data, size, &r))
        return;
    if (r.reply_stat == REPLY_ACCEPTED) {
        if (r.stat > ACCEPT_SYSTEM_ERR)
            std::abort();
        if (r.body && (r.body < data || r.body + r.body_len != data + size))
            std::abort();
    } else if (r.reply_stat != REPLY_DENIED || r.stat > REJECT_AUTH_ERROR || r.auth_stat > AUTH_STAT_LAST) {
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    check_decoded(data, size);
    if (size < 1)
        return 0;
    // First byte: does the source match, is the port known.
    unsigned char mode = data[0];
    const unsigned char *dgram = data + 1;
    size_t len = size - 1;
    static char name[] = "alpha";
    local_name = name;
    local_state = 3;
    fake_log.clear();
    fake_sent.clear();
    fake_inbox.clear();

    watch_entry *e = entry_new("127.0.0.1", "10.0.0.5", 7);
    e->kind = PENDING_CALLBACK;
    e->addr = htonl(INADDR_LOOPBACK);
    e->my_prog = 100021;
    e->my_vers = 1;
    e->my_proc = 16;
    e->port = (mode & 1) ? htons(4045) : 0;
    uint32_t xid = 1;
    reply_read_xid(dgram, len, &xid);
    e->xid = xid;
    e->tries_left = 4;
    e->due = 1005;
    list_insert_by_due(&pending_list, e);

    fake_inbox.push_back({std::vector<unsigned char>(dgram, dgram + len),
                          (mode & 2) ? inet_addr("10.9.9.9") : htonl(INADDR_LOOPBACK), 111});
    if (get_notify_socket() < 0)
        std::abort();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(notify_sock, &set);
    if (handle_reply(&set) != 1 || !fake_inbox.empty())
        std::abort();
    // Whatever happened, the list is consistent: empty, or the one entry.
    if (pending_list && (pending_list != e || e->next || e->prev))
        std::abort();
    if (pending_in_flight() != (pending_list ? 1 : 0))
        std::abort();
    list_free_all(&pending_list);
    return 0;
}
