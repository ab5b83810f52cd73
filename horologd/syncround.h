// Synchronisation rounds: measuring every slave, choosing the network's
// correction and handing it to correct; and spread_time, which sets every
// slave to this host's time.
#pragma once

#include <cstdint>

// The most a master moves the network's time in one round on the strength
// of its own measurements: 1000 s, the error beyond which a time daemon
// should rather distrust its sources than follow them. Orders from a master
// above and explicit date changes are not limited.
constexpr int32_t MAX_ROUND_CORRECTION_MS = 1000000;

// Measures every host of the table, then corrects the slaves and the local
// clock by the network's weighted median, at most MAX_ROUND_CORRECTION_MS (a
// master that is slave nowhere and has no dictated round pending), or by
// `correction_ms` (a submaster, or a dictated round). Polls the reception
// queue about once a second meanwhile.
void sync_round(int32_t correction_ms);

// Sets every slave's clock to this host's time with SETTIME and dictates
// the next two rounds.
void spread_time();
