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

#include "allowlist.h"
#include "connection.h"
#include "entropy.h"
#include "identity.h"
#include "pkcs11helper.h"
#include "request.h"
#include "sockio.h"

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

// SIGHUP, SIGTERM: remove the files and leave at once with status 2.
static void termination_handler(int)
{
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
    fprintf(stderr, "Usage: %s [-c | -s] [-D | -k] [-a path] [-P allowed_providers] [-t seconds] [command {args...]]\n", progname);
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
    if (kill(static_cast<pid_t>(pid), SIGTERM) == -1) {
        perror("kill");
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

// Exit handler of the agent: the keys and the lock hash are wiped before the process
// ends, on every normal exit.
static void wipe_and_remove()
{
    identity_tables_init();
    request_wipe();
    remove_socket_files();
}

// The agent (the child, or the process itself in the foreground): detach, refuse
// tracing and core files, set up signals and serve requests until told to stop.
[[noreturn]] static void run_agent(int listener, int with_command, int foreground)
{
    detach_standard_descriptors(&listener, foreground);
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
        perror(failed_call);
        exit(1);
    }
    snprintf(agent_socket_path, sizeof agent_socket_path, "%s", path);
    return sock;
}

// Creates the private directory and the listening socket in it; returns the socket.
static int create_agent_socket()
{
    strncpy(agent_dir_path, "/tmp/ssh-XXXXXXXX", sizeof agent_dir_path - 1);
    agent_dir_path[sizeof agent_dir_path - 1] = '\0';
    randomise_template_head(agent_dir_path);
    if (mkdtemp(agent_dir_path) == nullptr) {
        perror("mkdtemp: private socket dir");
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
        perror(failed_call);
        cleanup_and_exit(1);
    }
    return sock;
}

// The three lines that tell a shell where the agent is, in its syntax.
static void print_agent_lines(int c_flag, int agent_pid)
{
    char pidstrbuf[13];
    snprintf(pidstrbuf, sizeof pidstrbuf, "%d", agent_pid);
    const char *format = c_flag ? "setenv %s %s;\n" : "%s=%s; export %s;\n";
    printf(format, SSH_AUTHSOCKET_ENV_NAME, agent_socket_path, SSH_AUTHSOCKET_ENV_NAME);
    printf(format, SSH_AGENTPID_ENV_NAME, pidstrbuf, SSH_AGENTPID_ENV_NAME);
    printf("echo Agent pid %s;\n", pidstrbuf);
}

// A default key lifetime: a decimal number of seconds from 1 to 4294967295, digits only.
static int parse_lifetime(const char *text, uint32_t *seconds)
{
    uint64_t value = 0;
    if (text[0] == '\0')
        return 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return 0;
    }
    if (value == 0)
        return 0;
    *seconds = static_cast<uint32_t>(value);
    return 1;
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
            if (!parse_lifetime(optarg, &default_lifetime))
                usage();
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
    if (argc == 0 && !c_flag && !s_flag && !k_flag) {
        const char *shell = getenv("SHELL");
        size_t len = shell != nullptr ? strlen(shell) : 0;
        if (len >= 3 && strcmp(shell + len - 3, "csh") == 0)
            c_flag = 1;
    }
    if (k_flag)
        kill_agent(c_flag);

    watched_pid = getpid();
    int sock = bind_path != nullptr ? create_socket_at(bind_path) : create_agent_socket();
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
