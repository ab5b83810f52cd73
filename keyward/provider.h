// The agent's side of its token helpers: one helper process per loaded provider,
// started from the agent's own binary in helper mode, spoken to over a socketpair
// with the messages of helpermsg. Every answer is awaited at most helper_timeout_ms;
// a helper that does not answer in time, answers nonsense or dies is ended and its
// provider marked gone (its keys are then dropped by the token layer above).
//
// Nothing waits for a helper: loading and signing start a token operation, the loop
// carries the helper's socket in its watch set and hands the bytes that arrive to
// provider_service, and the request is served again once its operation is done.
// Operations of one helper are answered in the order they were sent.
//
// A provider's id (its place in the table) stays taken until its helper has been
// collected, so an id held by an identity never names a newer provider.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "buffer.h"
#include "key.h"

enum ProviderState {
    PROVIDER_FREE = 0,
    PROVIDER_LOADED = 1,   // the helper holds the token's session; its keys may be used
    PROVIDER_ENDING = 2,   // told to end (or found broken); waiting to be collected
    PROVIDER_LOADING = 3,  // the helper is loading the library and logging in
};

struct Provider {
    int state;        // one of ProviderState
    char *name;       // the path as the client named it: the comment of its keys
    char *real_path;  // the library the helper loaded
    pid_t pid;
    int pidfd;           // readable once the helper has ended
    int sock;            // the agent's end of the socketpair; -1 once closed
    int watched;         // pidfd is in the loop's watch set
    int64_t kill_at;     // ENDING: when the helper is killed if it has not ended yet
    uint32_t key_count;  // the helper's keys, in its order (its key index)
    unsigned char **blobs;
    uint32_t *blob_lens;
    uint32_t skipped;  // keys the helper left out for their type
    Buffer out;        // sign requests not yet written to the helper
    Buffer in;         // bytes of the helper's answers not yet complete
    // Loop state: what the loop's watch set holds of this helper.
    int sock_watched;          // sock is in the watch set
    unsigned int sock_events;  // and the events it is watched for
};

// What a token operation asks of its helper.
enum TokenOpKind {
    TOKEN_OP_LOAD = 1,  // load the library, log in, list the keys
    TOKEN_OP_SIGN = 2,  // sign a digest with one key
};

// What became of a token operation.
enum TokenOpState {
    TOKEN_OP_PENDING = 1,  // sent (or queued) to the helper, no answer yet
    TOKEN_OP_DONE = 2,     // answered, or failed with its helper
};

// How long a helper may take to answer.
constexpr int64_t HELPER_TIMEOUT_MS = 30000;
extern int64_t helper_timeout_ms;
// How long a helper told to end may take to log out and finalise the library before it is killed.
constexpr int64_t HELPER_END_MS = 5000;

// The provider of an id, or nullptr for an id not in use.
Provider *provider_get(int id);

// The id of the loaded (or loading) provider with this real path, or -1.
int provider_find(const char *real_path);

// The id of the loaded provider the client named by this path, or -1.
int provider_find_name(const char *name);

// One more than the highest id that may be in use.
int provider_id_limit();

// Starts a helper for the library at real_path and asks it at now to load it and log in
// with the PIN: the new provider's id (PROVIDER_LOADING) and the operation through *op,
// or -1 after one log line when no helper could be started.
int provider_load_start(const char *name, const char *real_path, const char *pin, uint32_t pin_len, int64_t now,
                        int *op);

// Takes the result of a done load and frees the operation: 1 with the provider's id
// through *id, now PROVIDER_LOADED with its keys' blobs in its record; 0 when the
// load failed (after one log line naming the provider and the reason; the helper is
// ending).
int provider_load_finish(int op, int *id);

// Starts signing data at now through the provider's helper with the token key whose
// blob is given, as the sign request's flags ask: the id of the new operation, or -1
// when it cannot be started (no such key, a helper that has gone).
int provider_sign_start(int id, const Key *key, const unsigned char *blob, uint32_t blob_len, const unsigned char *data,
                        uint32_t data_length, uint32_t flags, int64_t now);

// TOKEN_OP_PENDING or TOKEN_OP_DONE; TOKEN_OP_DONE for an id not in use.
int provider_op_state(int op);

// Takes the result of a done sign and frees it: 1 with the token's raw signature
// (a new block the caller releases with xfree) through the outputs, 0 when it failed.
int provider_op_take(int op, unsigned char **raw, uint32_t *raw_length);

// The requester no longer wants the answer: the operation is freed once it is done
// (a provider loaded for nobody is unloaded again). Ids not in use are ignored.
void provider_op_abandon(int op);

// Builds the signature blob of a sign request from a done operation's result (and frees
// the operation): 0 with the blob through the outputs, -1 on failure.
int provider_sign_finish(int op, const Key *key, uint32_t flags, unsigned char **signature, uint32_t *signature_length);

// The helper's socket is ready (SOCK_EV_* events): queued requests are written, and
// every complete answer finishes the oldest pending operation of the provider. A
// helper that closes its socket or sends a malformed answer is ended.
void provider_service(int id, unsigned int events);

// 1 when sign requests wait to be written to the helper of id.
int provider_wants_write(int id);

// Tells the helper to end (its socket is shut: it logs out and finalises the library,
// or is killed after HELPER_END_MS) and marks the provider ENDING; it is collected
// once it has ended.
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

// The earliest time a pending operation's answer is overdue or an ending helper is to
// be killed; 0 for none.
int64_t provider_next_deadline();

// Ends the helpers whose answer is overdue at now (their operations fail) and kills
// the ending helpers whose time is up.
void provider_expire(int64_t now);
