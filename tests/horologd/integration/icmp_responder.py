"""A scripted ICMP Timestamp responder for the measurement scenarios.

    python3 icmp_responder.py MODE [MS [SOURCE]]

answers every Timestamp request it sees in place of the kernel (the scenario
drops the kernel's own replies with nftables; this responder's replies carry
a mark that lets them out). MODE decides the reply:
  offset    receive and transmit timestamps MS ahead of the real clock
  nonstd    a receive timestamp with its high-order bit set
  fixed     receive and transmit timestamps both MS, whatever the time
  stale     the sequence number of a request ten before (an earlier measurement)
With SOURCE, replies go out from that address of the host instead of the
one the request was sent to. Prints "ready" once it listens.
"""

import socket
import struct
import sys
import time

MARK = 0x68726c67
DAY_MS = 86400000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ms_since_midnight(offset_ms=0):
    t = time.time()
    return (int(t % 86400 * 1000) + offset_ms) % DAY_MS


def main():
    mode = sys.argv[1]
    ms = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, MARK)
    out = s
    if len(sys.argv) > 3:
        # A raw socket bound to an address only hears what is sent to it:
        # the replies leave through a second one.
        out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        out.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, MARK)
        out.bind((sys.argv[3], 0))
    print("ready", flush=True)
    while True:
        data, (addr, _) = s.recvfrom(2048)
        ihl = (data[0] & 0x0F) * 4
        icmp = data[ihl:]
        if len(icmp) < 20 or icmp[0] != 13:
            continue
        (originate,) = struct.unpack("!I", icmp[8:12])
        recv = ms_since_midnight(ms)
        xmit = recv
        if mode == "nonstd":
            recv |= 0x80000000
        if mode == "fixed":
            recv = xmit = ms & 0xFFFFFFFF
        # Identifier and sequence number go back in the byte order they came
        # in (the requester's own).
        seq = icmp[6:8]
        if mode == "stale":
            seq = struct.pack("=H", (struct.unpack("=H", seq)[0] - 10) & 0xFFFF)
        reply = bytearray(struct.pack("!BBH", 14, 0, 0) + icmp[4:6] + seq
                          + struct.pack("!III", originate, recv, xmit))
        struct.pack_into("!H", reply, 2, checksum(bytes(reply)))
        out.sendto(bytes(reply), (addr, 0))


if __name__ == "__main__":
    main()
