// The start cycles of vigild: registration with the port mapper and the
// loop that serves requests and drives the notification engine.
#pragma once

#include <rpc/rpc.h>

// The port of the service over UDP and TCP (option -p, host order); 0 for
// ports chosen by the RPC library.
extern int service_port;

// Datagram requests read in one loop pass at most: they share one commit
// of the monitor files, and the bound keeps timers and other callers served.
constexpr int MAX_REQUESTS_PER_PASS = 64;

// Opens what the fixed ports need before the daemon detaches, so a port in
// use ends the start with a message naming it on standard error: the
// service's sockets (service_port) and the notification socket
// (notify_port). Does nothing for ports left to the system.
void open_fixed_ports();

// True for a socket that open_fixed_ports made; the daemon keeps it open
// when it detaches.
bool is_fixed_port_socket(int fd);

// Creates the UDP and TCP transports and registers the program on both with
// the dispatcher; every failure is fatal. Transports of an earlier cycle are
// destroyed first.
void register_services(unsigned long prog, void (*dispatch)(struct svc_req *, SVCXPRT *));

// Serves requests and pending calls from one select until SM_SIMU_CRASH or a
// select failure other than the tolerated ones.
void my_svc_run();

// Runs one start cycle: unregister, new state, move the monitor files,
// queue notifications, register, serve.
void run_cycle();

// Descriptor that becomes readable when a terminating signal has arrived;
// -1 until the signal handling is installed.
extern int exit_signal_fd;

// Logs the signal, unregisters from the port mapper and exits with status 0.
[[noreturn]] void on_exit_signal(int signum);
