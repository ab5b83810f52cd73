// The agent's identities: one table per protocol version, kept in the order of
// adding, found by their blob through an index and expired through a queue ordered
// by lifetime, so that no request costs more with many keys held; and the handlers
// of the list, add, remove, remove-all and sign requests.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "constraint.h"
#include "destination.h"
#include "handler.h"
#include "key.h"

struct Identity {
    Key *key;               // the private key, owned
    char *comment;          // owned, terminated
    unsigned char *blob;    // owned: how requests name the key, compared byte for byte (the
    uint32_t blob_len;      //   public blob, or for protocol 1 the listing's bits, e and n)
    char *fingerprint;      // owned "SHA256:..." of the plain key, for logs and questions
    int64_t expire_at;      // monotonic ms at which the key is removed; 0 for never
    int confirm;            // 1 when every use must first be allowed by the user
    DestConstraints *dest;  // owned destination constraints; nullptr for none
    Identity *prev, *next;  // the table's order of adding
    int provider;         // the provider whose token holds the private half (key is then
                          // public only), or -1 for a key held here
};

struct IdentityTable {
    Identity *first, *last;  // nullptr while empty
    int count;
};

// Lifetime in seconds given to keys added without one (the -t option); 0 for none.
extern uint32_t default_lifetime;

// Empties both tables, wiping what the identities held.
void identity_tables_init();

// The table of protocol version 1 or 2; any other version is fatal.
IdentityTable *identity_table_for(int version);

// The n-th identity (from 0) of the version's table in the order of adding, or nullptr.
Identity *identity_nth(int version, int n);

// The identity of the version's table whose key equals key, or nullptr.
Identity *identity_find(const Key *key, int version);

// The protocol 2 identity a request's blob names, or nullptr: by the stored blob
// bytes, else (for other spellings of the same key) by the blob of its numbers.
Identity *identity_find_blob(const unsigned char *blob, uint32_t length);

// Removes every identity whose lifetime has ended at now, in both tables.
void identity_expire(int64_t now);

// The earliest end of a lifetime among the held keys, or 0 when none has one.
int64_t identity_next_expiry();

// Adds a protocol 2 key whose private half stays on the provider's token, with the
// comment and constraints (as of now): 1 when added (the table owns key and c->dest),
// 0 when the key is held already (key and c->dest are released).
int identity_add_token_key(Key *key, const char *comment, const Constraints *c, int64_t now, int provider);

// Removes every identity of the provider's token; returns how many were removed.
int identity_remove_provider(int provider);

// Number of identities of the provider's token.
int identity_provider_keys(int provider);

// Writes the key-use line of one signature or challenge answer to the log: the
// key's fingerprint and comment, the client's pid and program and, on a bound
// connection, the destination's host key fingerprint and host name. No private byte.
void identity_log_use(const Identity *id, const RequestContext *ctx, const DestUse *use);

// Request handlers. Each decodes its fields from request (exactly the payload of
// its frame, after the type byte) and writes its reply body into reply; malformed
// fields are answered with SSH_AGENT_FAILURE. constrained: the add carries
// constraints after the comment (types 24 and 25). A list on a bound connection
// leaves out destination-constrained keys that no path from it may use.
void process_request_identities(Buffer *request, Buffer *reply, int version, const RequestContext *ctx);
void process_add_identity(Buffer *request, Buffer *reply, int version, int constrained, const RequestContext *ctx);
void process_remove_identity(Buffer *request, Buffer *reply, int version);
void process_remove_all_identities(Buffer *request, Buffer *reply, int version);
// May ask for the user's confirmation first (REQUEST_CONFIRM, nothing written), or wait
// for a token's answer (REQUEST_TOKEN, nothing written).
int process_sign_request(Buffer *request, Buffer *reply, RequestContext *ctx);
