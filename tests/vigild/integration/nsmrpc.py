"""ONC RPC over UDP and TCP, spoken by hand, for the status monitor's tests:
XDR packing, call and reply messages, port mapper queries and the NSM records."""

import os
import socket
import struct

PMAP_PROG, PMAP_VERS, PMAP_PORT = 100000, 2, 111
PMAPPROC_SET, PMAPPROC_UNSET, PMAPPROC_GETPORT = 1, 2, 3
SM_PROG, SM_VERS = 100024, 1
NLM_PROG = 100021
SM_NULL, SM_STAT, SM_MON, SM_UNMON, SM_UNMON_ALL, SM_SIMU_CRASH, SM_NOTIFY = range(7)
ACCEPT_STATS = {0: "SUCCESS", 1: "PROG_UNAVAIL", 2: "PROG_MISMATCH", 3: "PROC_UNAVAIL", 4: "GARBAGE_ARGS",
                5: "SYSTEM_ERR"}
AUTH_FAILED = 7


class Packer:
    def __init__(self):
        self.parts = []

    def uint(self, v):
        self.parts.append(struct.pack(">I", v & 0xFFFFFFFF))
        return self

    def int(self, v):
        self.parts.append(struct.pack(">i", v))
        return self

    def opaque_fixed(self, data):
        self.parts.append(data + b"\0" * (-len(data) % 4))
        return self

    def string(self, s):
        data = s.encode() if isinstance(s, str) else s
        self.uint(len(data))
        return self.opaque_fixed(data)

    def bytes(self):
        return b"".join(self.parts)


class Unpacker:
    """A bounds-checked cursor over received bytes."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short message")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def uint(self):
        return struct.unpack(">I", self.take(4))[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def opaque_fixed(self, n):
        data = self.take(n)
        self.take(-n % 4)
        return data

    def string(self):
        n = self.uint()
        return self.opaque_fixed(n).decode("utf-8", "replace")

    def left(self):
        return len(self.data) - self.pos


def call_header(xid, prog, vers, proc):
    return Packer().uint(xid).uint(0).uint(2).uint(prog).uint(vers).uint(proc) \
        .uint(0).uint(0).uint(0).uint(0).bytes()


def parse_reply(data):
    """(xid, dict) of a reply message; the dict holds reply/accept status and the body cursor."""
    u = Unpacker(data)
    xid = u.uint()
    if u.uint() != 1:
        raise ValueError("not a reply")
    stat = u.uint()
    if stat == 1:
        rj = u.uint()
        out = {"reply": "denied", "reject_stat": rj}
        if rj == 1:
            out["auth_stat"] = u.uint()
        return xid, out
    u.uint()
    u.opaque_fixed(u.uint())
    acc = u.uint()
    return xid, {"reply": "accepted", "accept": ACCEPT_STATS.get(acc, str(acc)), "body": u}


def parse_call(data):
    """(xid, prog, vers, proc, body cursor) of a call message."""
    u = Unpacker(data)
    xid = u.uint()
    if u.uint() != 0:
        raise ValueError("not a call")
    u.uint()
    prog, vers, proc = u.uint(), u.uint(), u.uint()
    for _ in range(2):
        u.uint()
        u.opaque_fixed(u.uint())
    return xid, prog, vers, proc, u


def accepted_reply(xid, body=b""):
    return Packer().uint(xid).uint(1).uint(0).uint(0).uint(0).uint(0).bytes() + body


_xid = [int.from_bytes(os.urandom(4), "big") or 1]


def next_xid():
    _xid[0] = (_xid[0] + 1) & 0xFFFFFFFF or 1
    return _xid[0]


def rpc_call(host, port, prog, vers, proc, args=b"", tcp=False, timeout=5.0, bind_port=None, tries=3):
    """One call; returns the parsed reply dict (see parse_reply)."""
    xid = next_xid()
    msg = call_header(xid, prog, vers, proc) + args
    if tcp:
        s = socket.create_connection((host, port), timeout=timeout)
        try:
            s.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
            data = b""
            last = False
            while not last:
                hdr = _recv_all(s, 4)
                mark = struct.unpack(">I", hdr)[0]
                last = bool(mark & 0x80000000)
                data += _recv_all(s, mark & 0x7FFFFFFF)
        finally:
            s.close()
        return parse_reply(data)[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if bind_port:
            s.bind(("0.0.0.0", bind_port))
        s.settimeout(timeout / tries)
        for _ in range(tries):
            s.sendto(msg, (host, port))
            try:
                while True:
                    data, _ = s.recvfrom(65536)
                    rxid, out = parse_reply(data)
                    if rxid == xid:
                        return out
            except socket.timeout:
                continue
        raise TimeoutError(f"no reply from {host}:{port}")
    finally:
        s.close()


def _recv_all(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def getport(host, prog, vers, proto=17):
    args = Packer().uint(prog).uint(vers).uint(proto).uint(0).bytes()
    r = rpc_call(host, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT, args)
    return r["body"].uint()


def pmap_change(proc, prog, vers, proto, port):
    """PMAPPROC_SET or UNSET with the local port mapper, sent from a reserved port."""
    args = Packer().uint(prog).uint(vers).uint(proto).uint(port).bytes()
    for p in range(700, 1000):
        try:
            r = rpc_call("127.0.0.1", PMAP_PORT, PMAP_PROG, PMAP_VERS, proc, args, bind_port=p)
            return r["body"].uint() == 1
        except OSError as e:
            if getattr(e, "errno", None) == 98:
                continue
            raise
    return False


# NSM records.
def pack_my_id(p, my_name, prog, vers, proc):
    return p.string(my_name).int(prog).int(vers).int(proc)


def pack_mon(mon_name, my_name, prog, vers, proc, priv):
    p = Packer().string(mon_name)
    pack_my_id(p, my_name, prog, vers, proc)
    return p.opaque_fixed(priv).bytes()


def pack_mon_id(mon_name, my_name, prog, vers, proc):
    p = Packer().string(mon_name)
    return pack_my_id(p, my_name, prog, vers, proc).bytes()


def unpack_status(u):
    return {"mon_name": u.string(), "state": u.int(), "priv": u.opaque_fixed(16).hex()}
