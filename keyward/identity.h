// The agent's identities: one table per protocol version, key lifetimes, and the
// handlers of the list, add, remove, remove-all and sign requests.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "constraint.h"
#include "handler.h"
#include "key.h"

struct Identity {
    Key *key;             // the private key, owned
    char *comment;        // owned, terminated
    unsigned char *blob;  // owned public blob of a protocol 2 key (nullptr for protocol 1):
    uint32_t blob_len;    //   how requests name the key, compared byte for byte
    int64_t expire_at;    // monotonic ms at which the key is removed; 0 for never
    int confirm;          // 1 when every use must first be allowed by the user
    int provider;         // the provider whose token holds the private half (key is then
                          // public only), or -1 for a key held here
};

struct IdentityTable {
    Identity *entries;  // in the order of adding; nullptr while empty
    int count;
};

// Lifetime in seconds given to keys added without one (the -t option); 0 for none.
extern uint32_t default_lifetime;

// Empties both tables.
void identity_tables_init();

// The table of protocol version 1 or 2; any other version is fatal.
IdentityTable *identity_table_for(int version);

// The stored key equal to key in the version's table, or nullptr; its position
// goes through the optional index output.
Key *lookup_identity(const Key *key, int *index, int version);

// Position of the protocol 2 identity a request's blob names, or -1: first by the
// stored blob bytes, then (for other spellings of the same key) by its numbers.
int lookup_identity_blob(const unsigned char *blob, uint32_t length);

// Removes every identity whose lifetime has ended at now, in both tables.
void identity_expire(int64_t now);

// The earliest end of a lifetime among the held keys, or 0 when none has one.
int64_t identity_next_expiry();

// Adds a protocol 2 key whose private half stays on the provider's token, with the
// comment and constraints (as of now): 1 when added (the table owns key), 0 when the
// key is held already (key is released).
int identity_add_token_key(Key *key, const char *comment, const Constraints *c, int64_t now, int provider);

// Removes every identity of the provider's token; returns how many were removed.
int identity_remove_provider(int provider);

// Number of identities of the provider's token.
int identity_provider_keys(int provider);

// Request handlers. Each decodes its fields from request (exactly the payload of
// its frame, after the type byte) and writes its reply body into reply; malformed
// fields are answered with SSH_AGENT_FAILURE. constrained: the add carries
// constraints after the comment (types 24 and 25).
void process_request_identities(Buffer *request, Buffer *reply, int version);
void process_add_identity(Buffer *request, Buffer *reply, int version, int constrained, const RequestContext *ctx);
void process_remove_identity(Buffer *request, Buffer *reply, int version);
void process_remove_all_identities(Buffer *request, Buffer *reply, int version);
// May ask for the user's confirmation first (REQUEST_CONFIRM, nothing written), or wait
// for a token's answer (REQUEST_TOKEN, nothing written).
int process_sign_request(Buffer *request, Buffer *reply, RequestContext *ctx);
