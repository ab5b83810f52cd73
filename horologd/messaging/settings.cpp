// The settings start-up fills in.
#include "settings.h"

int master_capable = 0;
int foreground = 0;
char own_hostname[TSP_NAME_SIZE + 1];
int tsp_socket = -1;
in_port_t tsp_port = 0;
int32_t answer_delay_usec = 0;
int32_t delay2 = 0;
const char *trusted_group = nullptr;
