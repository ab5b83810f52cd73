// keyward: start-up, shell integration and the agent child's event loop.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "activation.h"
#include "allowlist.h"
#include "confirm.h"
#include "connection.h"
#include "duration.h"
#include "entropy.h"
#include "identity.h"
#include "log.h"
#include "proc.h"
#include "pkcs11helper.h"
#include "request.h"
#include "sockio.h"
#include "xmalloc.h"

static const char VERSION_TEXT[] = "Portcullis_2.9p1";
static const char SSH_AUTHSOCKET_ENV_NAME[] = "SSH_AUTH_SOCK";
static const char SSH_AGENTPID_ENV_NAME[] = "SSH_AGENT_PID";
static const int PARENT_CHECK_INTERVAL = 10;
static const int PATH_AREA = 1024;

static char agent_dir_path[PATH_AREA];
static char agent_socket_path[PATH_AREA];
static pid_t watched_pid = -1;
static const char *progname = "keyward";

// Removes the socket file, then its directory; safe to run more than once and from a signal handler.
static void remove_socket_files()
{
    if (agent_socket_path[0] != '\0')
        unlink(agent_socket_path);
    if (agent_dir_path[0] != '\0')
        rmdir(agent_dir_path);
}

// Removes the files and exits normally with the status.
[[noreturn]] static void cleanup_and_exit(int status)
{
    remove_socket_files();
    exit(status);
}

// SIGHUP, SIGTERM: end the askpass programs, remove the files and leave at once with status 2.
static void termination_handler(int)
{
    confirm_end_all();
    remove_socket_files();
    _exit(2);
}

// SIGALRM every 10 seconds while a command runs: leave (status 1) once its process has gone.
static void parent_alive_check(int)
{
    int saved_errno = errno;
    if (watched_pid != -1 && kill(watched_pid, 0) == -1) {
        // Only async-signal-safe calls here: the same clean-up the exit handler would do.
        remove_socket_files();
        _exit(1);
    }
    alarm(PARENT_CHECK_INTERVAL);
    errno = saved_errno;
}

// The version and usage text on standard error, status 1.
[[noreturn]] static void usage()
{
    fprintf(stderr, "keyward version %s\n", VERSION_TEXT);
    fprintf(stderr, "Usage: %s [-c | -s] [-D | -k] [-a path] [-P allowed_providers] [-t life] [command [arg ...]]\n",
            progname);
    exit(1);
}

// Installs handler for signum without restarting interrupted calls.
static void set_handler(int signum, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

// 1 when pid is a process of this user named keyward: kill mode signals nothing
// else, whatever SSH_AGENT_PID says. The name and uid come from the process's status,
// which the kernel shows even for an agent that is not dumpable (unlike its executable).
static int is_own_agent(pid_t pid)
{
    char name[64];
    uid_t uid;
    return proc_name_uid(pid, name, sizeof name, &uid) && uid == getuid() && strcmp(name, "keyward") == 0;
}

// Kill mode: SIGTERM to the agent named by SSH_AGENT_PID, then the unset lines.
[[noreturn]] static void kill_agent(int c_flag)
{
    const char *pidstr = getenv(SSH_AGENTPID_ENV_NAME);
    if (pidstr == nullptr) {
        fprintf(stderr, "%s not set, cannot kill agent\n", SSH_AGENTPID_ENV_NAME);
        exit(1);
    }
    // The leading decimal digits count; text after them is ignored.
    long pid = strtol(pidstr, nullptr, 10);
    if (pid < 1 || pid > INT_MAX) {
        fprintf(stderr, "%s=\"%s\", which is not a good PID\n", SSH_AGENTPID_ENV_NAME, pidstr);
        exit(1);
    }
    if (!is_own_agent(static_cast<pid_t>(pid))) {
        fprintf(stderr, "%s=%ld is not an agent of this user (not a keyward process of uid %u), not killed\n",
                SSH_AGENTPID_ENV_NAME, pid, static_cast<unsigned>(getuid()));
        exit(1);
    }
    if (kill(static_cast<pid_t>(pid), SIGTERM) == -1) {
        fprintf(stderr, "kill %ld: %s\n", pid, strerror(errno));
        exit(1);
    }
    const char *format = c_flag ? "unsetenv %s;\n" : "unset %s;\n";
    printf(format, SSH_AUTHSOCKET_ENV_NAME);
    printf(format, SSH_AGENTPID_ENV_NAME);
    printf("echo Agent pid %ld killed;\n", pid);
    exit(0);
}

// Points descriptors 0 to 2 at the null device, so that no diagnostic of the agent
// (nor of a sanitizer) can reach a client connection that would reuse them. In the
// foreground (keep_output) the output and error streams stay where they lead, as a
// session manager collects them; only those that were not open go to the null device.
static void detach_standard_descriptors(int *listener, int keep_output)
{
    if (*listener <= 2) {
        int moved = fcntl(*listener, F_DUPFD, 3);
        if (moved == -1)
            cleanup_and_exit(1);
        close(*listener);
        *listener = moved;
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1)
        cleanup_and_exit(1);
    for (int fd = 0; fd <= 2; fd++)
        if (null_fd != fd && (fd == 0 || !keep_output || fcntl(fd, F_GETFD) == -1))
            dup2(null_fd, fd);
    if (null_fd > 2)
        close(null_fd);
}

// The detached agent keeps no descriptor of its parent's (a pipe would keep a reader
// of the parent's output waiting for ever) and no working directory (it would pin a
// mount): only the listener, moved to 3, and 0 to 2 on the null device stay.
static void drop_inherited(int *listener)
{
    if (chdir("/") == -1) {
        perror("chdir /");
        cleanup_and_exit(1);
    }
    if (*listener != 3) {
        if (dup2(*listener, 3) == -1)
            cleanup_and_exit(1);
        close(*listener);
        *listener = 3;
    }
    if (close_range(4, ~0U, 0) == -1) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 4; fd < (max > 0 ? max : 1024); fd++)
            close(static_cast<int>(fd));
    }
}

// Exit handler of the agent: the keys and the lock hash are wiped and the askpass
// programs ended before the process ends, on every normal exit.
static void wipe_and_remove()
{
    confirm_end_all();
    identity_tables_init();
    request_wipe();
    remove_socket_files();
}

// The agent (the child, or the process itself in the foreground): detach, refuse
// tracing and core files, set up signals and serve requests until told to stop.
[[noreturn]] static void run_agent(int listener, int with_command, int foreground)
{
    detach_standard_descriptors(&listener, foreground);
    if (!foreground) {
        drop_inherited(&listener);
        log_to_syslog(progname);
    }
    // Not dumpable: no other process of the same user may trace the agent or read its
    // memory, and no core file is written.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == -1) {
        perror("prctl PR_SET_DUMPABLE");
        cleanup_and_exit(1);
    }
    struct rlimit rlim = {0, 0};
    if (setrlimit(RLIMIT_CORE, &rlim) < 0) {
        perror("setrlimit rlimit_core failed");
        cleanup_and_exit(1);
    }
    // In the foreground the process stays in the session it was started in.
    if (!foreground && setsid() == -1) {
        perror("setsid");
        cleanup_and_exit(1);
    }
    if (atexit(wipe_and_remove) != 0) {
        perror("atexit");
        cleanup_and_exit(1);
    }
    register_socket(AUTH_SOCKET, listener);
    if (with_command) {
        set_handler(SIGALRM, parent_alive_check);
        alarm(PARENT_CHECK_INTERVAL);
    }
    identity_tables_init();
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    set_handler(SIGHUP, termination_handler);
    set_handler(SIGTERM, termination_handler);
    for (;;) {
        if (loop_pass(-1) < 0)
            exit(1);
    }
}

// The C library's mkdtemp replaces only the last six X of a template: the X before
// them get random letters and digits here, so that every X of the name varies.
static void randomise_template_head(char *tmpl)
{
    static const char CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t len = strlen(tmpl), xs = 0;
    while (xs < len && tmpl[len - 1 - xs] == 'X')
        xs++;
    unsigned char r[8];
    if (xs <= 6 || xs - 6 > sizeof r || RAND_bytes(r, static_cast<int>(xs - 6)) != 1)
        return;
    for (size_t i = 0; i < xs - 6; i++)
        tmpl[len - xs + i] = CHARS[r[i] % (sizeof CHARS - 1)];
    explicit_bzero(r, sizeof r);
}

// Binds the socket at the path the user gave (-a), mode 0600; an existing file or a
// missing directory is a start-up error. Only the socket is removed at exit, and only
// once this agent has made it.
static int create_socket_at(const char *path)
{
    const char *failed_call = "";
    int sock = sock_listen_unix(path, 1, &failed_call);
    if (sock < 0) {
        fprintf(stderr, "%s %s: %s\n", failed_call, path, strerror(errno));
        exit(1);
    }
    snprintf(agent_socket_path, sizeof agent_socket_path, "%s", path);
    return sock;
}

// The socket path of -a as it is exported: never empty, and absolute (a relative one
// is taken from the working directory, where it would be usable only from there). A
// new block, or exit with status 1 naming what is wrong.
static char *absolute_socket_path(const char *path)
{
    if (path[0] == '\0') {
        fprintf(stderr, "%s: -a: empty socket path\n", progname);
        exit(1);
    }
    size_t len = strlen(path);
    if (path[0] == '/') {
        char *copy = static_cast<char *>(xmalloc(static_cast<uint32_t>(len) + 1));
        memcpy(copy, path, len + 1);
        return copy;
    }
    char cwd[PATH_AREA];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        fprintf(stderr, "%s: -a %s: working directory: %s\n", progname, path, strerror(errno));
        exit(1);
    }
    size_t clen = strlen(cwd);
    char *full = static_cast<char *>(xmalloc(static_cast<uint32_t>(clen + 1 + len + 1)));
    snprintf(full, clen + 1 + len + 1, "%s%s%s", cwd, cwd[clen - 1] == '/' ? "" : "/", path);
    return full;
}

// Creates the private directory and the listening socket in it; returns the socket.
static int create_agent_socket()
{
    strncpy(agent_dir_path, "/tmp/ssh-XXXXXXXX", sizeof agent_dir_path - 1);
    agent_dir_path[sizeof agent_dir_path - 1] = '\0';
    randomise_template_head(agent_dir_path);
    if (mkdtemp(agent_dir_path) == nullptr) {
        fprintf(stderr, "mkdtemp: private socket dir %s: %s\n", agent_dir_path, strerror(errno));
        agent_dir_path[0] = '\0';
        exit(1);
    }
    // Cut to the area if need be, as the bind below cuts it to the address field.
    if (snprintf(agent_socket_path, sizeof agent_socket_path, "%s/agent.%d", agent_dir_path,
                 static_cast<int>(watched_pid)) >= static_cast<int>(sizeof agent_socket_path))
        agent_socket_path[sizeof agent_socket_path - 1] = '\0';
    const char *failed_call = "";
    int sock = sock_listen_unix(agent_socket_path, 0, &failed_call);
    if (sock < 0) {
        fprintf(stderr, "%s %s: %s\n", failed_call, agent_socket_path, strerror(errno));
        cleanup_and_exit(1);
    }
    return sock;
}

// The three lines that tell a shell where the agent is, in its syntax.
static void print_agent_lines(int c_flag, int agent_pid, const char *socket_path = agent_socket_path)
{
    char pidstrbuf[13];
    snprintf(pidstrbuf, sizeof pidstrbuf, "%d", agent_pid);
    const char *format = c_flag ? "setenv %s %s;\n" : "%s=%s; export %s;\n";
    printf(format, SSH_AUTHSOCKET_ENV_NAME, socket_path, SSH_AUTHSOCKET_ENV_NAME);
    printf(format, SSH_AGENTPID_ENV_NAME, pidstrbuf, SSH_AGENTPID_ENV_NAME);
    printf("echo Agent pid %s;\n", pidstrbuf);
}

// In the foreground (-D), started by the service manager on the socket it holds: the
// agent serves that socket, whose file stays the manager's (-a is not bound then).
// Returns when the agent was not started that way.
static void run_activated_agent(int c_flag)
{
    char activated_path[PATH_AREA];
    int sock = activation_listener(activated_path, sizeof activated_path);
    if (sock == ACTIVATION_NONE)
        return;
    if (sock == ACTIVATION_REFUSED) {
        perror("socket activation");
        exit(1);
    }
    print_agent_lines(c_flag, static_cast<int>(watched_pid), activated_path);
    fflush(stdout);
    run_agent(sock, 0, 1);
}

// Parses the command line, then runs kill mode or forks the agent.
int main(int argc, char **argv)
{
    // The token helper is this same binary started again by the agent: it shares the
    // wire codecs, and the agent needs no second program installed beside it.
    if (argc == 2 && strcmp(argv[1], HELPER_MODE_ARGUMENT) == 0)
        return pkcs11_helper_main(HELPER_FD);
    OpenSSL_add_all_algorithms();
    const char *slash = strrchr(argv[0], '/');
    progname = slash != nullptr ? slash + 1 : argv[0];
    check_crypto_library_version();
    seed_random_generator();

    int c_flag = 0, s_flag = 0, k_flag = 0, d_flag = 0, ch;
    const char *bind_path = nullptr;
    while ((ch = getopt(argc, argv, "+a:cDkP:st:")) != -1) {
        switch (ch) {
        case 'a': bind_path = optarg; break;
        case 'P':
            provider_patterns = optarg;
            provider_patterns_given = 1;
            break;
        case 'D': d_flag++; break;
        case 't':
            if (!parse_duration(optarg, &default_lifetime)) {
                fprintf(stderr, "%s: invalid lifetime \"%s\"\n", progname, optarg);
                usage();
            }
            break;
        case 'c':
            if (s_flag)
                usage();
            c_flag++;
            break;
        case 's':
            if (c_flag)
                usage();
            s_flag++;
            break;
        case 'k': k_flag++; break;
        default: usage();
        }
    }
    argc -= optind;
    argv += optind;
    if (argc > 0 && (c_flag || s_flag || k_flag || d_flag))
        usage();
    if (d_flag && k_flag)
        usage();
    // The shell's syntax counts for kill mode too: its unset lines must suit the shell.
    if (argc == 0 && !c_flag && !s_flag) {
        const char *shell = getenv("SHELL");
        size_t len = shell != nullptr ? strlen(shell) : 0;
        if (len >= 3 && strcmp(shell + len - 3, "csh") == 0)
            c_flag = 1;
    }
    if (k_flag)
        kill_agent(c_flag);

    watched_pid = getpid();
    if (d_flag)
        run_activated_agent(c_flag);
    int sock = -1;
    if (bind_path != nullptr) {
        char *path = absolute_socket_path(bind_path);
        sock = create_socket_at(path);
        xfree(path);
    } else {
        sock = create_agent_socket();
    }
    if (d_flag) {
        print_agent_lines(c_flag, static_cast<int>(watched_pid));
        fflush(stdout);
        run_agent(sock, 0, 1);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        exit(1);
    }
    if (pid != 0) {
        close(sock);
        char pidstrbuf[13];
        snprintf(pidstrbuf, sizeof pidstrbuf, "%d", static_cast<int>(pid));
        if (argc == 0) {
            print_agent_lines(c_flag, static_cast<int>(pid));
            exit(0);
        }
        if (setenv(SSH_AUTHSOCKET_ENV_NAME, agent_socket_path, 1) == -1 ||
            setenv(SSH_AGENTPID_ENV_NAME, pidstrbuf, 1) == -1) {
            perror("setenv");
            exit(1);
        }
        execvp(argv[0], argv);
        perror(argv[0]);
        exit(1);
    }
    run_agent(sock, argc > 0, 0);
}
