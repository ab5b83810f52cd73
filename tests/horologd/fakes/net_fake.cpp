// Fakes of the network, interface and name seams (see fakes.h).
#include "fakes.h"

#include "iface.h"
#include "names.h"
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

std::vector<fake_datagram> fake_inbox;
std::vector<fake_datagram> fake_outbox;
std::function<void(const fake_datagram &)> fake_on_send;
int fake_send_errno = 0;
long fake_receive_calls = 0;
int fake_icmp_fd = -1;
std::vector<std::pair<std::string, std::vector<in_addr_t>>> fake_hosts;

// The addresses the fake sockets are bound to, indexed from FIRST_FD.
static constexpr int FIRST_FD = 1000;
// Entry i belongs to descriptor FIRST_FD + i. Entries are never removed, not even by net_close or
// fake_reset, so a descriptor is never reused for another address.
static std::vector<sockaddr_in> bound_addrs;
// Kept in host byte order and converted when it is handed out: 40000, then 40001 and so on.
static in_port_t next_port = 40000;

// Whether a is before b.
static bool before(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// A port given by the caller must already be in network byte order, because it is stored as it is.
int fake_socket(const char *address, in_port_t port, sockaddr_in *bound)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = port != 0 ? port : htons(next_port++);
    bound_addrs.push_back(a);
    if (bound != nullptr)
        *bound = a;
    return FIRST_FD + static_cast<int>(bound_addrs.size()) - 1;
}

int fake_socket_at(const sockaddr_in *addr)
{
    // The search runs from the newest socket back, so when several were bound to the same address
    // and port the latest one is found.
    for (size_t i = bound_addrs.size(); i-- > 0;) {
        if (bound_addrs[i].sin_addr.s_addr == addr->sin_addr.s_addr && bound_addrs[i].sin_port == addr->sin_port)
            return FIRST_FD + static_cast<int>(i);
    }
    return -1;
}

void fake_deliver(int fd, const sockaddr_in *from, const void *bytes, size_t length, double after)
{
    fake_datagram d;
    d.fd = fd;
    d.peer = *from;
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    d.bytes.assign(b, b + length);
    // The fake clock is borrowed to compute the arrival time, so that fake_advance does the carry
    // into seconds, and is then put back. With the clock at 5.9 s and a delay of 0.2 s the
    // datagram is due at 6.1 s while the clock still reads 5.9 s.
    timeval saved = fake_now;
    fake_advance(after);
    d.at = fake_now;
    fake_now = saved;
    fake_inbox.push_back(d);
}

int net_open_tsp(in_port_t port, const char **failed)
{
    (void)failed;
    return fake_socket("0.0.0.0", port, nullptr);
}

int net_open_icmp()
{
    fake_icmp_fd = fake_socket("0.0.0.0", htons(1), nullptr);
    return fake_icmp_fd;
}

void net_close(int fd)
{
    (void)fd;
}

int net_send(int fd, const void *bytes, size_t length, const sockaddr_in *to)
{
    // A failed send is not recorded, and fake_on_send does not hear of it.
    if (fake_send_errno != 0) {
        errno = fake_send_errno;
        return -1;
    }
    fake_datagram d;
    d.fd = fd;
    d.peer = *to;
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    d.bytes.assign(b, b + length);
    d.at = fake_now;
    fake_outbox.push_back(d);
    // The peer may call fake_deliver from here, so an answer can be waiting before net_send
    // returns. It is handed a reference into fake_outbox, which a nested send may invalidate by
    // growing the vector.
    if (fake_on_send)
        fake_on_send(fake_outbox.back());
    return 0;
}

ssize_t net_receive(int fd, const timeval *deadline, void *buf, size_t size, sockaddr_in *from)
{
    fake_receive_calls++;
    // A deadline already passed takes only what has arrived by now.
    timeval limit = before(*deadline, fake_now) ? fake_now : *deadline;
    // The size of the inbox stands for "none found yet".
    size_t best = fake_inbox.size();
    for (size_t i = 0; i < fake_inbox.size(); i++) {
        const fake_datagram &d = fake_inbox[i];
        // A datagram due exactly at the limit still counts. Of two with equal times the one queued
        // first wins, because only a strictly earlier one replaces the best so far.
        if (d.fd == fd && !before(limit, d.at) && (best == fake_inbox.size() || before(d.at, fake_inbox[best].at)))
            best = i;
    }
    if (best == fake_inbox.size()) {
        // A timeout uses up the whole wait. Without this a caller that loops until its deadline
        // would never see the time pass.
        fake_now = limit;
        return NET_TIMEOUT;
    }
    fake_datagram d = fake_inbox[best];
    fake_inbox.erase(fake_inbox.begin() + static_cast<long>(best));
    // The clock jumps to an arrival still to come; a datagram that was already waiting leaves it
    // where it is.
    if (before(fake_now, d.at))
        fake_now = d.at;
    // A datagram longer than the buffer is cut to its size and the rest is lost, since the entry
    // has already left the inbox.
    size_t n = d.bytes.size() < size ? d.bytes.size() : size;
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // 0.
    if (n != 0)
        std::memcpy(buf, d.bytes.data(), n);
    *from = d.peer;
    return static_cast<ssize_t>(n);
}

void net_sleep_until(const timeval *deadline)
{
    if (before(fake_now, *deadline))
        fake_now = *deadline;
}

// This and the four queries after it fail with errno set, so a caller that reports the error has a
// defined one to show.
int iface_list(int, iface_record *, int)
{
    errno = ENOSYS;
    return -1;
}

int iface_flags(int, const char *, int *)
{
    errno = ENOSYS;
    return -1;
}

int iface_netmask(int, const char *, in_addr_t *)
{
    errno = ENOSYS;
    return -1;
}

int iface_broadaddr(int, const char *, in_addr_t *)
{
    errno = ENOSYS;
    return -1;
}

int iface_destaddr(int, const char *, in_addr_t *)
{
    errno = ENOSYS;
    return -1;
}

int names_hostname(char *buf, size_t size)
{
    std::snprintf(buf, size, "self");
    return 0;
}

int names_service_port(const char *, const char *, in_port_t *port)
{
    *port = htons(525);
    return 1;
}

int names_network_by_name(const char *, uint32_t *)
{
    return 0;
}

int names_network_by_number(uint32_t, uint32_t *)
{
    return 0;
}

// Returns the number of addresses stored, not the number known: three addresses with max 2 give 2.
// The first entry with the name decides, and an unknown name gives 0.
int names_host_addresses(const char *name, in_addr_t *out, int max)
{
    for (const auto &h : fake_hosts) {
        if (h.first != name)
            continue;
        int n = 0;
        for (in_addr_t a : h.second) {
            if (n < max)
                out[n++] = a;
        }
        return n;
    }
    return 0;
}
