// Test helpers on the fake network: the daemon's TSP socket at 127.0.0.1, a
// net list covering 127.0.0.0/24, and scripted peers that send packets to
// the daemon and read what the daemon sent them.
#pragma once

#include "fakes.h"
#include "netlist.h"
#include "settings.h"
#include "packet.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// The one net of the tests: 127.0.0.0/24.
inline net_entry loopback_net;

// Makes the daemon's side: tsp_socket at 127.0.0.1, net_list = loopback_net
// with the given status, own name "self".
inline sockaddr_in setup_daemon_socket(int status)
{
    sockaddr_in daemon_addr{};
    tsp_socket = fake_socket("127.0.0.1", 0, &daemon_addr);
    std::memset(&loopback_net, 0, sizeof loopback_net);
    inet_pton(AF_INET, "127.0.0.0", &loopback_net.net);
    inet_pton(AF_INET, "255.255.255.0", &loopback_net.mask);
    inet_pton(AF_INET, "127.0.0.1", &loopback_net.my_addr);
    loopback_net.status = status;
    net_list = &loopback_net;
    std::strcpy(own_hostname, "self");
    return daemon_addr;
}

// A scripted peer at an address of the fake network.
struct peer {
    int fd;
    sockaddr_in addr;
};

inline peer make_peer(const char *addr)
{
    peer p;
    p.fd = fake_socket(addr, 0, &p.addr);
    return p;
}

// A host-order packet of this type, seq and name.
inline tsp_packet make_packet(int type, uint16_t seq, const char *name)
{
    tsp_packet m;
    std::memset(&m, 0, sizeof m);
    m.type = static_cast<uint8_t>(type);
    m.version = TSP_VERSION;
    m.seq = seq;
    std::strncpy(m.name, name, TSP_NAME_SIZE - 1);
    return m;
}

// Sends a host-order packet (its first len bytes) from the peer to `to`,
// arriving `after` seconds from now.
inline void peer_send(const peer &p, tsp_packet m, const sockaddr_in &to, size_t len = TSP_PACKET_SIZE,
                      double after = 0)
{
    uint8_t wire[TSP_PACKET_SIZE];
    tsp_encode(&m, wire);
    int fd = fake_socket_at(&to);
    ASSERT_GE(fd, 0);
    fake_deliver(fd, &p.addr, wire, len, after);
}

// Whether a sent datagram went to exactly this address and port.
inline bool sent_to(const fake_datagram &d, const sockaddr_in &addr)
{
    return d.peer.sin_addr.s_addr == addr.sin_addr.s_addr && d.peer.sin_port == addr.sin_port;
}

// Decodes a sent datagram.
inline tsp_packet decoded(const fake_datagram &d)
{
    tsp_packet m;
    std::memset(&m, 0, sizeof m);
    tsp_decode(d.bytes.data(), d.bytes.size(), &m);
    return m;
}

// Every packet sent to the peer and not read yet, in host order.
inline std::vector<tsp_packet> peer_receive_all(const peer &p)
{
    std::vector<tsp_packet> got;
    std::vector<fake_datagram> rest;
    for (const fake_datagram &d : fake_outbox) {
        if (sent_to(d, p.addr))
            got.push_back(decoded(d));
        else
            rest.push_back(d);
    }
    fake_outbox = rest;
    return got;
}

#include "readmsg.h"

// What the latest read_packet received.
inline tsp_received last_received;

// readmsg into last_received: the packet, or null when the wait ran out.
inline tsp_packet *read_packet(int type, const char *name, const timeval *wait, net_entry *net)
{
    return readmsg(type, name, wait, net, &last_received) != nullptr ? &last_received.msg : nullptr;
}

// A scripted peer that answers what the daemon sends it: once started,
// every packet sent to its address is noted by type and handed to answer().
struct answering_peer {
    peer p;
    sockaddr_in daemon_addr;
    std::vector<int> received;

    virtual ~answering_peer() = default;
    virtual void answer(const tsp_packet &m) = 0;
    void start()
    {
        fake_on_send = [this](const fake_datagram &d) {
            if (!sent_to(d, p.addr))
                return;
            tsp_packet m = decoded(d);
            received.push_back(m.type);
            answer(m);
        };
    }
    int count(int type) const
    {
        int n = 0;
        for (int t : received)
            n += t == type;
        return n;
    }
};
