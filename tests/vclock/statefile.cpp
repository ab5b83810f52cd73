// Reading and changing the virtual clock file with raw system calls.
#include "statefile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

// A read-only view of text being parsed; getters advance only on success.
struct text_cursor {
    const char *p;
    size_t left;
};

// Takes the exact word w.
static int take_word(text_cursor *c, const char *w)
{
    size_t n = 0;
    while (w[n])
        n++;
    if (c->left < n)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (c->p[i] != w[i])
            return 0;
    c->p += n;
    c->left -= n;
    return 1;
}

// Takes one character ch.
static int take_char(text_cursor *c, char ch)
{
    if (c->left == 0 || *c->p != ch)
        return 0;
    c->p++;
    c->left--;
    return 1;
}

// Takes a decimal signed 64-bit integer, refusing overflow and empty digits.
static int take_int64(text_cursor *c, int64_t *out)
{
    text_cursor t = *c;
    int neg = take_char(&t, '-');
    uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    size_t digits = 0;
    while (t.left && *t.p >= '0' && *t.p <= '9') {
        uint64_t d = static_cast<uint64_t>(*t.p - '0');
        if (v > (limit - d) / 10)
            return 0;
        v = v * 10 + d;
        t.p++;
        t.left--;
        digits++;
    }
    if (digits == 0)
        return 0;
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    *c = t;
    return 1;
}

// Takes the line "<key> <integer>\n".
static int take_field(text_cursor *c, const char *key, int64_t *out)
{
    text_cursor t = *c;
    if (!take_word(&t, key) || !take_char(&t, ' ') || !take_int64(&t, out) || !take_char(&t, '\n'))
        return 0;
    *c = t;
    return 1;
}

// The three fields in their fixed order, then either nothing (a clock at its
// nominal rate) or the four rate fields, and nothing after them.
int vclock_state_parse(const char *text, size_t len, vclock_state *st)
{
    text_cursor c = {text, len};
    if (!take_field(&c, "offset_ns", &st->offset_ns) || !take_field(&c, "pending_ns", &st->pending_ns) ||
        !take_field(&c, "since_ns", &st->since_ns))
        return 0;
    st->tick_us = TICK_US_NOMINAL;
    st->freq = 0;
    st->slew_base = 0;
    st->slew_start_ns = -1;
    if (c.left == 0)
        return 1;
    return take_field(&c, "tick_us", &st->tick_us) && take_field(&c, "freq", &st->freq) &&
           take_field(&c, "slew_base", &st->slew_base) && take_field(&c, "slew_start_ns", &st->slew_start_ns) &&
           c.left == 0;
}

// A clock at its nominal rate with no frequency slew running needs no rate
// fields: its file reads as before rates were modelled.
static int at_nominal_rate(const vclock_state *st)
{
    return st->tick_us == TICK_US_NOMINAL && st->freq == 0 && st->slew_start_ns < 0;
}

// Appends text to buf at *pos; 0 when it does not fit.
static int put_text(char *buf, size_t len, size_t *pos, const char *s)
{
    for (; *s; s++) {
        if (*pos >= len)
            return 0;
        buf[(*pos)++] = *s;
    }
    return 1;
}

// Appends a decimal integer.
static int put_int64(char *buf, size_t len, size_t *pos, int64_t v)
{
    char digits[24];
    size_t n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        digits[n++] = '-';
    while (n) {
        if (*pos >= len)
            return 0;
        buf[(*pos)++] = digits[--n];
    }
    return 1;
}

// The record as its three lines, and the rate's four when it has any.
size_t vclock_state_format(const vclock_state *st, char *buf, size_t len)
{
    size_t pos = 0;
    if (put_text(buf, len, &pos, "offset_ns ") && put_int64(buf, len, &pos, st->offset_ns) &&
        put_text(buf, len, &pos, "\npending_ns ") && put_int64(buf, len, &pos, st->pending_ns) &&
        put_text(buf, len, &pos, "\nsince_ns ") && put_int64(buf, len, &pos, st->since_ns) &&
        put_text(buf, len, &pos, "\n")) {
        if (at_nominal_rate(st))
            return pos;
        if (put_text(buf, len, &pos, "tick_us ") && put_int64(buf, len, &pos, st->tick_us) &&
            put_text(buf, len, &pos, "\nfreq ") && put_int64(buf, len, &pos, st->freq) &&
            put_text(buf, len, &pos, "\nslew_base ") && put_int64(buf, len, &pos, st->slew_base) &&
            put_text(buf, len, &pos, "\nslew_start_ns ") && put_int64(buf, len, &pos, st->slew_start_ns) &&
            put_text(buf, len, &pos, "\n"))
            return pos;
    }
    return 0;
}

// The kernel's clock, asked without the C library's wrapper (which the shim
// replaces for the realtime clocks).
int64_t vclock_real_ns(clockid_t clk)
{
    struct timespec ts;
    if (syscall(SYS_clock_gettime, clk, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

// System call wrappers that keep errno as the caller left it and return
// -errno on failure.
static long sys_ret(long r)
{
    return r < 0 ? -errno : r;
}

// Opens path and takes the lock of kind op; returns the descriptor or -errno.
static int open_locked(const char *path, int flags, int op)
{
    int fd = static_cast<int>(sys_ret(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0644)));
    if (fd < 0)
        return fd;
    long r;
    do
        r = syscall(SYS_flock, fd, op);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        syscall(SYS_close, fd);
        return -e;
    }
    return fd;
}

// Reads the whole record from an open file.
static int read_record(int fd, vclock_state *st)
{
    char buf[VCLOCK_STATE_MAX + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        long n = syscall(SYS_pread64, fd, buf + got, sizeof buf - got, static_cast<long>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > VCLOCK_STATE_MAX || !vclock_state_parse(buf, got, st))
        return -EINVAL;
    return 0;
}

// Writes the record over the file's contents.
static int write_record(int fd, const vclock_state *st)
{
    char buf[VCLOCK_STATE_MAX];
    size_t len = vclock_state_format(st, buf, sizeof buf);
    if (len == 0)
        return -EINVAL;
    size_t put = 0;
    while (put < len) {
        long n = syscall(SYS_pwrite64, fd, buf + put, len - put, static_cast<long>(put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        put += static_cast<size_t>(n);
    }
    if (syscall(SYS_ftruncate, fd, static_cast<long>(len)) < 0)
        return -errno;
    return 0;
}

// Shared lock: many processes may read the clock at once.
int vclock_state_read(const char *path, vclock_state *st)
{
    int saved = errno;
    int fd = open_locked(path, O_RDONLY, LOCK_SH);
    int r = fd < 0 ? fd : read_record(fd, st);
    if (fd >= 0)
        syscall(SYS_close, fd);
    errno = saved;
    return r;
}

// Blocks every signal while the exclusive lock is held, so that a handler
// that reads the clock cannot wait for a lock its own thread holds; *old
// receives the mask to restore.
static void block_signals(sigset_t *old)
{
    sigset_t all;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, old, _NSIG / 8);
}

static void restore_signals(const sigset_t *old)
{
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, _NSIG / 8);
}

// Exclusive lock held across read, change and write, so concurrent steps and
// slews of one host never lose each other's effect.
int vclock_state_update(const char *path, int (*change)(vclock_state *st, int64_t mono_ns, void *arg), void *arg)
{
    int saved = errno;
    sigset_t mask;
    block_signals(&mask);
    int fd = open_locked(path, O_RDWR, LOCK_EX);
    vclock_state st;
    int r = fd < 0 ? fd : read_record(fd, &st);
    if (r == 0) {
        r = change(&st, vclock_real_ns(CLOCK_MONOTONIC), arg);
        if (r == 0)
            r = write_record(fd, &st);
    }
    if (fd >= 0)
        syscall(SYS_close, fd);
    restore_signals(&mask);
    errno = saved;
    return r;
}

// A fresh file, written under the exclusive lock so no reader sees it half done.
int vclock_state_create(const char *path, const vclock_state *st)
{
    int saved = errno;
    sigset_t mask;
    block_signals(&mask);
    int fd = open_locked(path, O_RDWR | O_CREAT, LOCK_EX);
    int r = fd < 0 ? fd : write_record(fd, st);
    if (fd >= 0)
        syscall(SYS_close, fd);
    restore_signals(&mask);
    errno = saved;
    return r;
}

// Offset in force now, slew progress included.
int vclock_current_offset(const char *path, int64_t *offset_ns)
{
    vclock_state st;
    int r = vclock_state_read(path, &st);
    if (r == 0)
        *offset_ns = vclock_offset_ns(&st, vclock_real_ns(CLOCK_MONOTONIC));
    return r;
}

// One line per event, appended whole in a single write so that the lines of
// concurrent writers never mix.
int vclock_event_append(const char *path, const vclock_event *ev)
{
    char buf[160];
    size_t pos = 0;
    int ok = put_text(buf, sizeof buf, &pos, ev->frequency ? "frequency " : "adjtime ") &&
             put_int64(buf, sizeof buf, &pos, ev->amount_ns) && put_text(buf, sizeof buf, &pos, " ") &&
             put_int64(buf, sizeof buf, &pos, ev->start_ns) && put_text(buf, sizeof buf, &pos, " ") &&
             put_int64(buf, sizeof buf, &pos, ev->end_ns) && put_text(buf, sizeof buf, &pos, "\n");
    if (!ok)
        return -EINVAL;
    int saved = errno;
    int fd = static_cast<int>(
        sys_ret(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)));
    int r = 0;
    if (fd < 0) {
        r = fd;
    } else {
        long n;
        do
            n = syscall(SYS_write, fd, buf, pos);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            r = -errno;
        else if (static_cast<size_t>(n) != pos)
            r = -EIO;
        syscall(SYS_close, fd);
    }
    errno = saved;
    return r;
}
