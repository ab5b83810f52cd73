// Test helpers: the daemon's TSP socket on a loopback port, a net list
// covering 127.0.0.0/24, and a scripted peer socket that sends packets to the
// daemon and reads what the daemon sends it.
#pragma once

#include "byteorder.h"
#include "horologd.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The one net of the tests: 127.0.0.0/24.
inline net_entry loopback_net;

// Binds a UDP socket to addr:0 and returns it; *bound gets its address.
inline int bind_udp(const char *addr, sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
        return -1;
    socklen_t len = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

// Makes the daemon's side: tsp_socket on 127.0.0.1, net_list = loopback_net
// with the given status, own name "self".
inline sockaddr_in setup_daemon_socket(int status)
{
    sockaddr_in daemon_addr{};
    tsp_socket = bind_udp("127.0.0.1", &daemon_addr);
    std::memset(&loopback_net, 0, sizeof loopback_net);
    inet_pton(AF_INET, "127.0.0.0", &loopback_net.net);
    inet_pton(AF_INET, "255.255.255.0", &loopback_net.mask);
    inet_pton(AF_INET, "127.0.0.1", &loopback_net.my_addr);
    loopback_net.status = status;
    net_list = &loopback_net;
    std::strcpy(own_hostname, "self");
    return daemon_addr;
}

// A scripted peer at a loopback address.
struct peer {
    int fd;
    sockaddr_in addr;
};

inline peer make_peer(const char *addr)
{
    peer p;
    p.fd = bind_udp(addr, &p.addr);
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

// Sends a host-order packet from the peer to `to`.
inline void peer_send(const peer &p, tsp_packet m, const sockaddr_in &to, size_t len = TSP_PACKET_SIZE)
{
    to_net_order(&m);
    ASSERT_EQ(sendto(p.fd, &m, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), static_cast<ssize_t>(len));
}

// Every packet waiting at the peer, in host order.
inline std::vector<tsp_packet> peer_receive_all(const peer &p)
{
    std::vector<tsp_packet> got;
    for (;;) {
        tsp_packet m;
        std::memset(&m, 0, sizeof m);
        ssize_t n = recv(p.fd, &m, sizeof m, MSG_DONTWAIT);
        if (n < 0)
            return got;
        to_host_order(&m);
        got.push_back(m);
    }
}
