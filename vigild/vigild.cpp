// vigild: the NSM host status monitor. Reads the options, detaches, installs
// the signal handling and runs start cycles for ever.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "notify.h"
#include "svc_run.h"
#include "state.h"

static const char PACKAGE_STRING[] = "Shareloom 0.3.1";
static int signal_pipe[2] = {-1, -1};

// Prints the usage text to standard error.
static void usage()
{
    fprintf(stderr, "usage: %s [options]\n", program_name);
    fprintf(stderr, "      -h, -?       Print this help screen.\n");
    fprintf(stderr, "      -F           Foreground (no-daemon mode)\n");
    fprintf(stderr, "      -d           Verbose logging to stderr.  Foreground mode only.\n");
    fprintf(stderr, "      -V           Display version information and exit.\n");
    fprintf(stderr, "      -p port      Listen for requests on this udp and tcp port.\n");
    fprintf(stderr, "      -o port      Send notifications and callbacks from this port.\n");
}

// A port number 1 to 65535 in decimal digits alone; 0 for anything else.
static int port_of(const char *text)
{
    if (!text || !*text || strlen(text) > 5)
        return 0;
    long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

// The last path component of the command word.
static const char *base_name(const char *word)
{
    const char *slash = strrchr(word, '/');
    return slash ? slash + 1 : word;
}

// The part of the package string after its last blank.
static const char *version_of(const char *package)
{
    const char *blank = strrchr(package, ' ');
    return blank ? blank + 1 : package;
}

// Announces the flags still set after the options were read.
static void log_flags()
{
    if (run_flags == 0)
        return;
    std::string text = "Flags: ";
    if (run_flags & FLAG_NO_DAEMON)
        text += "No-Daemon ";
    if (run_flags & FLAG_LOG_STDERR)
        text += "Log-STDERR ";
    log_line(LOG_NOTICE, "%s", text.c_str());
}

// Leaves the terminal: fork, setsid, chdir and close every descriptor but
// the sockets of the fixed ports.
static void detach()
{
    struct rlimit rl;
    long limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<long>(rl.rlim_cur);
    pid_t pid = fork();
    if (pid < 0) {
        perror("Could not fork");
        exit(1);
    }
    if (pid > 0)
        exit(0);
    setsid();
    if (chdir("/var/lib/nfs/") < 0) {
        // Staying in the old directory is harmless; every path used is absolute.
    }
    for (long fd = 0; fd < limit; fd++) {
        // The sockets bound to the fixed ports are the service's own.
        if (!is_fixed_port_socket(static_cast<int>(fd)))
            close(static_cast<int>(fd));
    }
    // Standard input, output and error lead nowhere from now on. Left
    // closed, the next files and sockets would take their numbers and a
    // report meant for standard error could land in the state file.
    int null_fd = open("/dev/null", O_RDWR);
    while (null_fd >= 0 && null_fd < 2)
        null_fd = dup(null_fd);
    log_reopen();
}

// The terminating signals only note their number; the service loop does
// the logging, unregistering and exit outside the handler.
static void note_exit_signal(int signum)
{
    unsigned char byte = static_cast<unsigned char>(signum);
    int saved = errno;
    if (write(signal_pipe[1], &byte, 1) < 0) {
        // Nothing else is safe here; the pipe is never full in practice.
    }
    errno = saved;
}

// Installs the signal dispositions and the pipe they write to.
static void install_signals()
{
    if (pipe(signal_pipe) < 0)
        log_fatal("pipe: %s", strerror(errno));
    for (int fd : signal_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    exit_signal_fd = signal_pipe[0];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_exit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGCHLD, SIG_IGN);
    // A TCP caller that hangs up before its reply is written must not end
    // the daemon: the write fails with EPIPE and the transport is dropped.
    signal(SIGPIPE, SIG_IGN);
}

// Reads the options, detaches unless -F, and runs the start cycles for ever.
int main(int argc, char **argv)
{
    run_flags = 0;
    program_name = base_name(argc > 0 && argv[0] ? argv[0] : "vigild");
    version_text = version_of(PACKAGE_STRING);

    int c;
    while ((c = getopt(argc, argv, "h?VFdp:o:")) != -1) {
        switch (c) {
        case 'V': printf("%s version %s\n", program_name, version_text); return 0;
        case 'F': run_flags |= FLAG_NO_DAEMON; break;
        case 'd': run_flags |= FLAG_LOG_STDERR; break;
        case 'p':
        case 'o': {
            int port = port_of(optarg);
            if (!port) {
                usage();
                return 1;
            }
            (c == 'p' ? service_port : notify_port) = port;
            break;
        }
        default:
            usage();
            // A port option without its number is a bad port value.
            return optopt == 'p' || optopt == 'o' ? 1 : 0;
        }
    }
    if (!(run_flags & FLAG_NO_DAEMON))
        run_flags &= ~FLAG_LOG_STDERR;

    log_open();
    log_flags();
    open_fixed_ports();
    if (!(run_flags & FLAG_NO_DAEMON))
        detach();
    install_signals();
    for (;;)
        run_cycle();
}
