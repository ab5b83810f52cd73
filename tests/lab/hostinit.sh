#!/bin/sh
# First process of a lab host, run as pid 1 of the host's own pid, network, UTS
# and mount namespaces. It gives the host its name and its private files, marks
# itself ready, then stays behind reaping orphans until the lab ends the host.
#   hostinit.sh DIR NAME
set -eu
D=$1
NAME=$2

hostname "$NAME"

# With LAB_ROOT_OVERLAY set, the host's root is an overlay on the machine's,
# its upper layer a tmpfs of the host's own: whatever the host writes anywhere
# (packages installed, /etc, /var) stays in it and ends with the host.
OVERLAY=${LAB_ROOT_OVERLAY:-}
if [ -n "$OVERLAY" ]; then
    R=$D/root
    mkdir -p "$D/rootfs" "$R"
    mount -t tmpfs -o mode=755 tmpfs "$D/rootfs"
    mkdir "$D/rootfs/upper" "$D/rootfs/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$D/rootfs/upper,workdir=$D/rootfs/work" "$R"
    mkdir -p "$R$D" "$R/.lab-oldroot"
    mount --bind "$D" "$R$D"
    mount --rbind /dev "$R/dev"
    mount -t proc proc "$R/proc"
    pivot_root "$R" "$R/.lab-oldroot"
    cd /
    umount -l /.lab-oldroot
    rmdir /.lab-oldroot
fi

mount -t sysfs sysfs /sys
ip link set lo up

if [ -n "$OVERLAY" ]; then
    # The overlay already makes /etc and /var private; its files start as the
    # lab's copies and are ordinary files, so programs may replace them.
    for f in services hosts hosts.allow hosts.deny networks; do
        cat "$D/etc/$f" > "/etc/$f"
    done
else
    # Private copies of the system files a test may write, edited in place from outside.
    for f in services hosts hosts.allow hosts.deny networks; do
        mount --bind "$D/etc/$f" "/etc/$f"
    done
    # The resolver's configuration too, where it is a plain file.
    if [ -f "$D/etc/resolv.conf" ] && [ -f /etc/resolv.conf ] && [ ! -L /etc/resolv.conf ]; then
        mount --bind "$D/etc/resolv.conf" /etc/resolv.conf
    fi

    # /var/lib gains an empty private /var/lib/nfs without touching the real tree.
    mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$D/varlib/upper,workdir=$D/varlib/work" /var/lib
    mkdir -p /var/lib/nfs
    mount --bind "$D/nfs" /var/lib/nfs
    mount --bind "$D/log" /var/log
fi

# A /dev of its own, so that /dev/log is this host's log receiver.
mount -t tmpfs -o mode=755 tmpfs "$D/dev"
for n in null zero full random urandom tty; do
    : > "$D/dev/$n"
    mount --bind "/dev/$n" "$D/dev/$n"
done
# /dev/fuse too, where the machine has it, for file systems run inside a host.
if [ -c /dev/fuse ]; then
    : > "$D/dev/fuse"
    mount --bind /dev/fuse "$D/dev/fuse"
fi
mkdir "$D/dev/pts" "$D/dev/shm"
mount --bind /dev/pts "$D/dev/pts"
ln -s pts/ptmx "$D/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$D/dev/shm"
ln -s /proc/self/fd "$D/dev/fd"
ln -s /proc/self/fd/0 "$D/dev/stdin"
ln -s /proc/self/fd/1 "$D/dev/stdout"
ln -s /proc/self/fd/2 "$D/dev/stderr"
: > "$D/dev/log"
mount --bind "$D/devlog" "$D/dev/log"
mount --move "$D/dev" /dev

mkdir -p "$D/run/sshd" "$D/run/lock"
mount --bind "$D/run" /run
# /tmp goes last: the lab's directory lives under the real /tmp. Trees the
# tests run from (LAB_EXPOSE, colon-separated) stay visible at their own paths.
old_ifs=$IFS
IFS=:
for tree in ${LAB_EXPOSE:-}; do
    case "$tree" in
    /tmp/?*)
        mkdir -p "$D$tree"
        mount --bind "$tree" "$D$tree"
        ;;
    esac
done
IFS=$old_ifs
mount --rbind "$D/tmp" /tmp

: > /run/.lab-ready
exec /usr/bin/python3 -c '
import os, signal, time
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
while True:
    try:
        os.waitpid(-1, 0)
    except ChildProcessError:
        time.sleep(0.2)
'
