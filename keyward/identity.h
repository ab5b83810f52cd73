// The agent's identities: one table per protocol version, and the handlers of the
// list, add, remove, remove-all and sign requests.
#pragma once

#include "buffer.h"
#include "connection.h"
#include "key.h"

struct Identity {
    Key *key;       // the private key, owned
    char *comment;  // owned, terminated
};

struct IdentityTable {
    Identity *entries;  // in the order of adding; nullptr while empty
    int count;
};

// Empties both tables.
void identity_tables_init();

// The table of protocol version 1 or 2; any other version is fatal.
IdentityTable *identity_table_for(int version);

// The stored key equal to key in the version's table, or nullptr; its position
// goes through the optional index output.
Key *lookup_identity(const Key *key, int *index, int version);

// Request handlers. Each decodes its fields from request (exactly the payload of
// its frame, after the type byte) and appends its reply to the slot's output;
// malformed fields are answered with SSH_AGENT_FAILURE.
void process_request_identities(SocketSlot *slot, Buffer *request, int version);
void process_add_identity(SocketSlot *slot, Buffer *request, int version);
void process_remove_identity(SocketSlot *slot, Buffer *request, int version);
void process_remove_all_identities(SocketSlot *slot, Buffer *request, int version);
void process_sign_request(SocketSlot *slot, Buffer *request);
