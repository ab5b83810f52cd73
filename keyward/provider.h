// The agent's side of its token helpers: one helper process per loaded provider,
// started from the agent's own binary in helper mode, spoken to over a socketpair
// with the messages of helpermsg. Every answer is awaited at most helper_timeout_ms;
// a helper that does not answer in time, answers nonsense or dies is ended and its
// provider marked gone (its keys are then dropped by the token layer above).
//
// A provider's id (its place in the table) stays taken until its helper has been
// collected, so an id held by an identity never names a newer provider.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "key.h"

enum ProviderState {
    PROVIDER_FREE = 0,
    PROVIDER_LOADED = 1,  // the helper holds the token's session; its keys may be used
    PROVIDER_ENDING = 2,  // told to end (or found broken); waiting to be collected
};

struct Provider {
    int state;          // one of ProviderState
    char *name;         // the path as the client named it: the comment of its keys
    char *real_path;    // the library the helper loaded
    pid_t pid;
    int pidfd;          // readable once the helper has ended
    int sock;           // the agent's end of the socketpair; -1 once closed
    int watched;        // pidfd is in the loop's watch set
    int64_t kill_at;    // ENDING: when the helper is killed if it has not ended yet
    uint32_t key_count;  // the helper's keys, in its order (its key index)
    unsigned char **blobs;
    uint32_t *blob_lens;
    uint32_t skipped;    // keys the helper left out for their type
};

// How long a helper may take to answer (and to end once told to).
constexpr int64_t HELPER_TIMEOUT_MS = 30000;
extern int64_t helper_timeout_ms;

// The provider of an id, or nullptr for an id not in use.
Provider *provider_get(int id);

// The id of the loaded provider with this real path, or -1.
int provider_find(const char *real_path);

// The id of the loaded provider the client named by this path, or -1.
int provider_find_name(const char *name);

// One more than the highest id that may be in use.
int provider_id_limit();

// Starts a helper for the library at real_path, loads it and logs in with the PIN:
// the new provider's id with its keys' blobs listed in its record, or -1 after one
// log line naming the provider and the reason (nothing is left running then).
int provider_load(const char *name, const char *real_path, const char *pin, uint32_t pin_len);

// Signs data through the provider's helper with the token key whose blob is given,
// as the sign request's flags ask: 0 with the signature blob through the outputs,
// -1 on failure (a helper that failed to answer is ended and marked ENDING).
int provider_sign(int id, const Key *key, const unsigned char *blob, uint32_t blob_len, const unsigned char *data,
                  uint32_t data_length, uint32_t flags, unsigned char **signature, uint32_t *signature_length);

// Tells the helper to end (its socket is closed: it logs out and finalises the
// library) and marks the provider ENDING; it is collected once it has ended.
void provider_unload(int id);

// 1 when some provider is in use (loaded or still to be collected).
int provider_any();

// A helper whose process descriptor is not yet watched by the loop: its id with the
// descriptor through *fd, now counted as watched; -1 when there is none.
int provider_take_unwatched(int *fd);

// The process descriptor of a provider in use, or -1.
int provider_pidfd(int id);

// Collects the helper of id if it has ended: 1 with the id freed (and *was_loaded
// telling whether it ended on its own while loaded), 0 when it still runs.
int provider_collect(int id, int *was_loaded);

// The earliest time an ending helper is to be killed, 0 for none.
int64_t provider_next_deadline();

// Kills the ending helpers whose time is up at now.
void provider_expire(int64_t now);
