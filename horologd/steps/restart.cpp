// The memory of a recent quit across restarts.
#include "restart.h"

int quit_recently = 0;
