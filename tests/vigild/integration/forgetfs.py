"""A file system that forgets, for power-cut scenarios: mounted over a
directory, it starts with that directory's contents, serves every change from
memory, and keeps apart what has been made durable the way a disk file
system's promise goes: a file's data once the file is synced, a name in a
directory once that directory is synced. On "cut" it drops everything else, as
a power cut would, and writes what survived into the directory underneath
(the disk); on a clean end (SIGTERM) it writes everything there, as an
unmount would.

  forgetfs.py MOUNTPOINT CONTROL_FIFO

Commands, one per line on the FIFO (answers are lines on standard output):
  cut                  drop what is not durable; answers "cut N"
  freeze OP K          after the K-th next operation OP (rename, fsync,
                       fsyncdir, create, mknod, unlink, write), hold every
                       later operation until the next cut; answers "armed",
                       then "frozen" when it happens
  stats                answers "stats {json}": operations counted by kind
"""

import errno
import json
import os
import stat
import sys
import time

import pyfuse3
import trio

ROOT = pyfuse3.ROOT_INODE


class Node:
    def __init__(self, kind, mode, uid=0, gid=0):
        self.kind = kind  # "d" or "f"
        self.mode = mode  # permission bits
        self.uid, self.gid = uid, gid
        self.data = bytearray()
        self.children = {}  # name (bytes) -> inode, directories only
        self.mtime = time.time_ns()

    def copy(self):
        n = Node(self.kind, self.mode, self.uid, self.gid)
        n.data = bytearray(self.data)
        n.children = dict(self.children)
        n.mtime = self.mtime
        return n


class ForgetFS(pyfuse3.Operations):
    def __init__(self, disk_fd):
        super().__init__()
        self.disk_fd = disk_fd
        self.live = {ROOT: Node("d", 0o755)}
        self.next_ino = ROOT + 1
        self._load(disk_fd, ROOT)
        # What a power cut keeps: per inode, its kind and mode once its name
        # was durable, its data at its last sync, a directory's names at its
        # last sync. Everything on the disk at start is durable.
        self.d_meta, self.d_data, self.d_children = {}, {}, {}
        for ino, n in self.live.items():
            self._note_durable(ino)
        self.handles = {}
        self.next_fh = 1
        self.counts = {}
        self.freeze_op, self.freeze_left = None, 0
        self.frozen = False
        self.thaw = trio.Event()

    # ---- the disk underneath ----
    def _load(self, dir_fd, ino):
        for entry in os.scandir(dir_fd):
            st = entry.stat(follow_symlinks=False)
            name = os.fsencode(entry.name)
            if stat.S_ISDIR(st.st_mode):
                child = self._new(Node("d", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))
                fd = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dir_fd)
                try:
                    self._load(fd, child)
                finally:
                    os.close(fd)
            elif stat.S_ISREG(st.st_mode):
                node = Node("f", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
                fd = os.open(entry.name, os.O_RDONLY, dir_fd=dir_fd)
                try:
                    while chunk := os.read(fd, 65536):
                        node.data += chunk
                finally:
                    os.close(fd)
                child = self._new(node)
            else:
                continue
            self.live[ino].children[name] = child

    def _write_disk(self, dir_fd, ino, seen):
        for entry in list(os.scandir(dir_fd)):
            self._remove_disk(dir_fd, entry)
        for name, child in self.live[ino].children.items():
            n = self.live[child]
            if n.kind == "d":
                os.mkdir(name, n.mode, dir_fd=dir_fd)
                os.chmod(name, n.mode, dir_fd=dir_fd)
                fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dir_fd)
                try:
                    self._write_disk(fd, child, seen)
                finally:
                    os.close(fd)
            else:
                fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, n.mode, dir_fd=dir_fd)
                try:
                    os.write(fd, bytes(n.data))
                    os.fchmod(fd, n.mode)
                finally:
                    os.close(fd)

    def _remove_disk(self, dir_fd, entry):
        if entry.is_dir(follow_symlinks=False):
            fd = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dir_fd)
            try:
                for e in list(os.scandir(fd)):
                    self._remove_disk(fd, e)
            finally:
                os.close(fd)
            os.rmdir(entry.name, dir_fd=dir_fd)
        else:
            os.unlink(entry.name, dir_fd=dir_fd)

    def write_disk(self):
        self._write_disk(self.disk_fd, ROOT, set())
        os.fsync(self.disk_fd)

    # ---- durability ----
    def _new(self, node):
        ino = self.next_ino
        self.next_ino += 1
        self.live[ino] = node
        return ino

    def _note_durable(self, ino):
        n = self.live[ino]
        self.d_meta[ino] = (n.kind, n.mode, n.uid, n.gid)
        if n.kind == "f":
            self.d_data[ino] = bytes(n.data)
        else:
            self.d_children[ino] = dict(n.children)

    def _sync_dir(self, ino):
        self.d_children[ino] = dict(self.live[ino].children)
        for child in self.live[ino].children.values():
            if child not in self.d_meta:
                n = self.live[child]
                self.d_meta[child] = (n.kind, n.mode, n.uid, n.gid)

    def cut(self):
        live = {}

        def rebuild(ino):
            kind, mode, uid, gid = self.d_meta[ino]
            n = Node(kind, mode, uid, gid)
            if kind == "f":
                n.data = bytearray(self.d_data.get(ino, b""))
            else:
                for name, child in self.d_children.get(ino, {}).items():
                    if child in self.d_meta and child not in live:
                        n.children[name] = child
                        live[child] = None
                        rebuild(child)
                    elif child in live:
                        n.children[name] = child  # a second name of the same file
            live[ino] = n

        live[ROOT] = None
        rebuild(ROOT)
        self.live = live
        # Everything left is on the disk now.
        self.d_meta = {i: k for i, k in self.d_meta.items() if i in live}
        self.d_data = {i: d for i, d in self.d_data.items() if i in live}
        self.d_children = {i: c for i, c in self.d_children.items() if i in live}
        for ino in live:
            self._note_durable(ino)
        self.handles = {}
        self.write_disk()
        self.frozen = False
        self.freeze_op = None
        self.thaw.set()
        self.thaw = trio.Event()

    async def _op(self, kind):
        """Counts an operation; holds it while the file system is frozen."""
        if self.frozen:
            await self.thaw.wait()
            raise pyfuse3.FUSEError(errno.EIO)
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def _after(self, kind):
        if self.freeze_op == kind:
            self.freeze_left -= 1
            if self.freeze_left <= 0:
                self.freeze_op = None
                self.frozen = True
                say("frozen")

    # ---- attributes ----
    def _node(self, ino):
        n = self.live.get(ino)
        if n is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return n

    def _attr(self, ino):
        n = self._node(ino)
        a = pyfuse3.EntryAttributes()
        a.st_ino = ino
        a.generation = 0
        a.entry_timeout = 0
        a.attr_timeout = 0
        a.st_mode = (stat.S_IFDIR if n.kind == "d" else stat.S_IFREG) | n.mode
        a.st_nlink = 2 if n.kind == "d" else 1
        a.st_uid, a.st_gid = n.uid, n.gid
        a.st_rdev = 0
        a.st_size = len(n.data)
        a.st_blksize = 4096
        a.st_blocks = (len(n.data) + 511) // 512
        a.st_atime_ns = a.st_mtime_ns = a.st_ctime_ns = n.mtime
        return a

    def _dir(self, ino):
        n = self._node(ino)
        if n.kind != "d":
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return n

    async def lookup(self, parent_inode, name, ctx):
        await self._op("lookup")
        d = self._dir(parent_inode)
        if name == b".":
            return self._attr(parent_inode)
        if name not in d.children:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return self._attr(d.children[name])

    async def getattr(self, inode, ctx):
        await self._op("getattr")
        return self._attr(inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        await self._op("setattr")
        n = self._node(inode)
        if fields.update_size:
            if attr.st_size < len(n.data):
                del n.data[attr.st_size:]
            else:
                n.data += b"\0" * (attr.st_size - len(n.data))
        if fields.update_mode:
            n.mode = stat.S_IMODE(attr.st_mode)
        if fields.update_uid:
            n.uid = attr.st_uid
        if fields.update_gid:
            n.gid = attr.st_gid
        n.mtime = time.time_ns()
        return self._attr(inode)

    async def statfs(self, ctx):
        s = pyfuse3.StatvfsData()
        s.f_bsize = s.f_frsize = 4096
        s.f_blocks = s.f_bfree = s.f_bavail = 1 << 20
        s.f_files = s.f_ffree = s.f_favail = 1 << 20
        s.f_namemax = 255
        return s

    # ---- directories ----
    async def opendir(self, inode, ctx):
        await self._op("opendir")
        self._dir(inode)
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = inode
        return fh

    async def readdir(self, fh, start_id, token):
        ino = self.handles.get(fh)
        if ino is None or ino not in self.live:
            return
        entries = sorted(self.live[ino].children.items())
        for i, (name, child) in enumerate(entries[start_id:], start_id):
            if child not in self.live:
                continue
            if not pyfuse3.readdir_reply(token, name, self._attr(child), i + 1):
                break

    async def releasedir(self, fh):
        self.handles.pop(fh, None)

    async def fsyncdir(self, fh, datasync):
        await self._op("fsyncdir")
        ino = self.handles.get(fh)
        if ino is None or ino not in self.live:
            raise pyfuse3.FUSEError(errno.EIO)
        self._sync_dir(ino)
        self._after("fsyncdir")

    async def mkdir(self, parent_inode, name, mode, ctx):
        await self._op("mkdir")
        d = self._dir(parent_inode)
        if name in d.children:
            raise pyfuse3.FUSEError(errno.EEXIST)
        ino = self._new(Node("d", stat.S_IMODE(mode), ctx.uid, ctx.gid))
        d.children[name] = ino
        self._after("mkdir")
        return self._attr(ino)

    async def rmdir(self, parent_inode, name, ctx):
        await self._op("rmdir")
        d = self._dir(parent_inode)
        if name not in d.children:
            raise pyfuse3.FUSEError(errno.ENOENT)
        if self._dir(d.children[name]).children:
            raise pyfuse3.FUSEError(errno.ENOTEMPTY)
        del d.children[name]
        self._after("rmdir")

    async def unlink(self, parent_inode, name, ctx):
        await self._op("unlink")
        d = self._dir(parent_inode)
        if name not in d.children:
            raise pyfuse3.FUSEError(errno.ENOENT)
        if self.live[d.children[name]].kind == "d":
            raise pyfuse3.FUSEError(errno.EISDIR)
        del d.children[name]
        self._after("unlink")

    async def rename(self, parent_inode_old, name_old, parent_inode_new, name_new, flags, ctx):
        await self._op("rename")
        src, dst = self._dir(parent_inode_old), self._dir(parent_inode_new)
        if name_old not in src.children:
            raise pyfuse3.FUSEError(errno.ENOENT)
        if flags & pyfuse3.RENAME_EXCHANGE:
            raise pyfuse3.FUSEError(errno.EINVAL)
        if flags & pyfuse3.RENAME_NOREPLACE and name_new in dst.children:
            raise pyfuse3.FUSEError(errno.EEXIST)
        ino = src.children.pop(name_old)
        dst.children[name_new] = ino
        self._after("rename")

    # ---- files ----
    def _make_file(self, parent_inode, name, mode, ctx, exclusive):
        d = self._dir(parent_inode)
        if name in d.children:
            if exclusive:
                raise pyfuse3.FUSEError(errno.EEXIST)
            return d.children[name]
        ino = self._new(Node("f", stat.S_IMODE(mode), ctx.uid, ctx.gid))
        d.children[name] = ino
        return ino

    async def mknod(self, parent_inode, name, mode, rdev, ctx):
        await self._op("mknod")
        if not stat.S_ISREG(mode):
            raise pyfuse3.FUSEError(errno.EPERM)
        ino = self._make_file(parent_inode, name, mode, ctx, True)
        self._after("mknod")
        return self._attr(ino)

    async def create(self, parent_inode, name, mode, flags, ctx):
        await self._op("create")
        ino = self._make_file(parent_inode, name, mode, ctx, bool(flags & os.O_EXCL))
        if flags & os.O_TRUNC:
            self.live[ino].data = bytearray()
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = ino
        self._after("create")
        return pyfuse3.FileInfo(fh=fh, direct_io=True, keep_cache=False), self._attr(ino)

    async def open(self, inode, flags, ctx):
        await self._op("open")
        n = self._node(inode)
        if flags & os.O_TRUNC:
            n.data = bytearray()
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = inode
        return pyfuse3.FileInfo(fh=fh, direct_io=True, keep_cache=False)

    def _file(self, fh):
        ino = self.handles.get(fh)
        if ino is None or ino not in self.live:
            raise pyfuse3.FUSEError(errno.EIO)
        return ino, self.live[ino]

    async def read(self, fh, off, size):
        await self._op("read")
        _, n = self._file(fh)
        return bytes(n.data[off:off + size])

    async def write(self, fh, off, buf):
        await self._op("write")
        _, n = self._file(fh)
        if off > len(n.data):
            n.data += b"\0" * (off - len(n.data))
        n.data[off:off + len(buf)] = buf
        n.mtime = time.time_ns()
        self._after("write")
        return len(buf)

    async def fsync(self, fh, datasync):
        await self._op("fsync")
        ino, n = self._file(fh)
        self.d_data[ino] = bytes(n.data)
        self._after("fsync")

    async def flush(self, fh):
        pass

    async def release(self, fh):
        self.handles.pop(fh, None)

    async def forget(self, inode_list):
        pass


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


async def control(fs, fifo):
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    stream = trio.lowlevel.FdStream(fd)
    pending = b""
    while True:
        data = await stream.receive_some(4096)
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if words == ["cut"]:
                fs.cut()
                fs.counts["cut"] = fs.counts.get("cut", 0) + 1
                say(f"cut {fs.counts['cut']}")
            elif len(words) == 3 and words[0] == "freeze":
                fs.freeze_op, fs.freeze_left = words[1], int(words[2])
                say("armed")
            elif words == ["stats"]:
                say("stats " + json.dumps(fs.counts, sort_keys=True))


async def main_async(fs, fifo):
    async with trio.open_nursery() as nursery:
        nursery.start_soon(control, fs, fifo)
        with trio.open_signal_receiver(15, 2) as signals:
            nursery.start_soon(pyfuse3.main)
            say("ready")
            async for _ in signals:
                fs.write_disk()
                pyfuse3.terminate()
                nursery.cancel_scope.cancel()
                return


def main():
    mountpoint, fifo = sys.argv[1], sys.argv[2]
    disk_fd = os.open(mountpoint, os.O_RDONLY | os.O_DIRECTORY)
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o600)
    fs = ForgetFS(disk_fd)
    options = set(pyfuse3.default_options)
    options.add("fsname=forgetfs")
    pyfuse3.init(fs, mountpoint, options)
    try:
        trio.run(main_async, fs, fifo)
    finally:
        pyfuse3.close(unmount=True)


if __name__ == "__main__":
    main()
