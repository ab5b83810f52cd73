// Askpass children: start, time-out, collection.
#include "confirm.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "xmalloc.h"

extern char **environ;

struct ConfirmChild {
    int in_use;
    pid_t pid;
    int pidfd;
    int64_t deadline;
    int owner;      // -1 once abandoned
    int timed_out;  // ended by the agent: refused whatever it returns
};

static ConfirmChild *children = nullptr;
static int child_slots = 0;

void confirm_question(char *out, uint32_t size, const RequestContext *ctx)
{
    char comment[CONFIRM_SHOWN + 4], program[CONFIRM_SHOWN + 4], host[CONFIRM_SHOWN + 4] = "";
    const char *c = ctx->confirm_comment != nullptr ? ctx->confirm_comment : "";
    const char *p = ctx->client != nullptr ? ctx->client->program : "unknown";
    log_visible(comment, sizeof comment, c, static_cast<uint32_t>(strlen(c)));
    log_visible(program, sizeof program, p, static_cast<uint32_t>(strlen(p)));
    char pid[16] = "unknown";
    if (ctx->client != nullptr && ctx->client->pid > 0)
        snprintf(pid, sizeof pid, "%d", ctx->client->pid);
    char *hostfp = ctx->confirm_host_key != nullptr ? key_fingerprint(ctx->confirm_host_key) : nullptr;
    if (ctx->confirm_host != nullptr)
        log_visible(host, sizeof host, ctx->confirm_host, static_cast<uint32_t>(strlen(ctx->confirm_host)));
    const char *fp = ctx->confirm_fingerprint != nullptr ? ctx->confirm_fingerprint : "(unknown)";
    if (ctx->confirm_host_key != nullptr)
        snprintf(out, size,
                 "Key fingerprint %s.\nAllow use of key \"%s\"\nby %s (pid %s)\nfor host %s%s%s (host key %s)?", fp,
                 comment, program, pid, host[0] != '\0' ? "\"" : "", host[0] != '\0' ? host : "(unnamed)",
                 host[0] != '\0' ? "\"" : "", hostfp != nullptr ? hostfp : "(unknown)");
    else
        snprintf(out, size, "Key fingerprint %s.\nAllow use of key \"%s\"\nby %s (pid %s)?", fp, comment, program, pid);
    if (hostfp != nullptr)
        xfree(hostfp);
}

int confirm_running()
{
    int n = 0;
    for (int i = 0; i < child_slots; i++)
        n += children[i].in_use;
    return n;
}

int confirm_can_start()
{
    return confirm_running() < CONFIRM_MAX_RUNNING;
}

void confirm_end_all()
{
    for (int i = 0; i < child_slots; i++) {
        ConfirmChild *c = &children[i];
        if (!c->in_use)
            continue;
        kill(-c->pid, SIGKILL);
        waitpid(c->pid, nullptr, 0);
        close(c->pidfd);
        c->in_use = 0;
    }
}

// A free entry of the child table, growing it when all are taken.
static int free_child_slot()
{
    for (int i = 0; i < child_slots; i++)
        if (!children[i].in_use)
            return i;
    int old = child_slots;
    child_slots += 4;
    children = static_cast<ConfirmChild *>(
        xrealloc(children, static_cast<uint32_t>(child_slots) * static_cast<uint32_t>(sizeof(ConfirmChild))));
    memset(&children[old], 0, static_cast<size_t>(child_slots - old) * sizeof(ConfirmChild));
    return old;
}

// The environment of the child: the agent's own plus SSH_ASKPASS_PROMPT=confirm, built
// before the fork so that the child only calls exec.
static char **child_environment()
{
    static char PROMPT[] = "SSH_ASKPASS_PROMPT=confirm";
    int n = 0;
    while (environ[n] != nullptr)
        n++;
    char **env = static_cast<char **>(xmalloc(static_cast<uint32_t>(n + 2) * static_cast<uint32_t>(sizeof(char *))));
    int k = 0;
    for (int i = 0; i < n; i++)
        if (strncmp(environ[i], "SSH_ASKPASS_PROMPT=", 19) != 0)
            env[k++] = environ[i];
    env[k++] = PROMPT;
    env[k] = nullptr;
    return env;
}

// fork and exec of the askpass program with standard input and output on the null device; descriptors of
// the agent are close-on-exec, so the child holds no connection or key.
int confirm_start(const char *question, int64_t now, int owner)
{
    const char *program = getenv("SSH_ASKPASS");
    if (program == nullptr || program[0] == '\0')
        program = DEFAULT_ASKPASS;
    char **env = child_environment();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that ending it ends whatever it started.
        setpgid(0, 0);
        if (null_fd != -1) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        char *argv[] = {const_cast<char *>(program), const_cast<char *>(question), nullptr};
        // A name without a slash is looked up on the agent's PATH, as a shell would.
        execvpe(program, argv, env);
        _exit(127);
    }
    xfree(env);
    if (null_fd != -1)
        close(null_fd);
    if (pid > 0)
        setpgid(pid, pid);
    if (pid == -1) {
        error("confirm: fork: %s", strerror(errno));
        return -1;
    }
    // The system call itself: the C library's header declares it without C linkage.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) {
        error("confirm: pidfd_open: %s", strerror(errno));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    int id = free_child_slot();
    children[id] = {1, pid, pidfd, now + CONFIRM_TIMEOUT_MS, owner, 0};
    return id;
}

int confirm_fd(int id)
{
    return children[id].pidfd;
}

// waitpid without blocking; the entry is freed once the status is in.
int confirm_collect(int id, int *owner, int *allowed)
{
    ConfirmChild *c = &children[id];
    int status = 0;
    pid_t r = waitpid(c->pid, &status, WNOHANG);
    if (r == 0)
        return 0;
    *owner = c->owner;
    *allowed = r == c->pid && !c->timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    close(c->pidfd);
    c->in_use = 0;
    return 1;
}

void confirm_abandon(int id)
{
    children[id].owner = -1;
    children[id].timed_out = 1;
    kill(-children[id].pid, SIGKILL);
}

int64_t confirm_next_deadline()
{
    int64_t next = 0;
    for (int i = 0; i < child_slots; i++) {
        const ConfirmChild *c = &children[i];
        if (c->in_use && !c->timed_out && (next == 0 || c->deadline < next))
            next = c->deadline;
    }
    return next;
}

void confirm_expire(int64_t now)
{
    for (int i = 0; i < child_slots; i++) {
        ConfirmChild *c = &children[i];
        if (c->in_use && !c->timed_out && now >= c->deadline) {
            c->timed_out = 1;
            kill(-c->pid, SIGKILL);
        }
    }
}
