// horologd-measure: runs one clock measurement of the daemon's measure
// module against an address and prints its result, for the lab scenarios.
//   horologd-measure ADDRESS [NAME [MAX_WAIT_MS [TRIAL_WAIT_MS]]]
// prints "result R delta D\n" (D is the measured delta, HOST_DOWN when unknown).
#include "logmsg.h"
#include "measure.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 5) {
        std::fputs("usage: horologd-measure ADDRESS [NAME [MAX_WAIT_MS [TRIAL_WAIT_MS]]]\n", stderr);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "horologd-measure: bad address %s\n", argv[1]);
        return 2;
    }
    const char *name = argc > 2 ? argv[2] : argv[1];
    int max_wait = argc > 3 ? std::atoi(argv[3]) : 3000;
    int trial_wait = argc > 4 ? std::atoi(argv[4]) : 100;
    log_open();
    int32_t delta;
    int result = measure(max_wait, trial_wait, name, &addr, &delta);
    std::printf("result %d delta %d\n", result, delta);
    return 0;
}
