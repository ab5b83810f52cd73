// horologd: the time synchronisation daemon. The start-up's own header;
// every shared record and value has its home in the module below its users
// (see the layers in README.md).
#pragma once

// Start-up: everything from the command line to role selection; returns
// only with an exit status when start-up fails (the daemon itself never
// returns from role selection).
int horologd_main(int argc, char **argv);
