// The settings: the values start-up sets once from the command line, the
// host's name and the TSP socket, which every layer above may read.
#pragma once

#include "packet.h"

#include <cstdint>
#include <netinet/in.h>

extern int master_capable;                    // may become master of a net
extern int foreground;                        // do not detach
extern char own_hostname[TSP_NAME_SIZE + 1];  // this host's name
extern int tsp_socket;                        // the UDP socket of all TSP traffic
extern in_port_t tsp_port;                    // the TSP service port, network order
extern int32_t answer_delay_usec;             // delay before answering, 1..100000 us
extern int32_t delay2;                        // slave election timeout, 360..900 s
extern const char *trusted_group;             // the -G text, or null
