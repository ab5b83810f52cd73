// Destination constraints of a key ("restrict-destination-v00@openssh.com", as
// ssh-add -h sends them) and the checks of a bound connection's path against them.
//
// Each constraint permits one hop: from a host (empty for this host) to a host,
// each named by a user, a host name and host keys (a CA key stands for every host
// certificate it signed). A connection's bindings give its path: the first hop from
// this host to the first bound host key, each later one from the previous key to the next.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "key.h"
#include "session.h"

struct DestHopKey {
    Key *key;   // owned public key
    int is_ca;  // 1: matches host certificates signed by key
};

struct DestHop {
    char *user;        // owned; empty for any user
    char *host;        // owned; empty only for this host (a from hop)
    DestHopKey *keys;  // owned array
    int key_count;
};

struct DestConstraint {
    DestHop from;
    DestHop to;
};

struct DestConstraints {
    DestConstraint *items;  // owned array
    int count;
};

// Decodes the data of the extension constraint: a string holding a list of
// constraints, each a string of (string from hop, string to hop, string reserved),
// each hop a string of (string user, string host, string reserved, then pairs of
// string key blob and bool is_ca). A new record the caller owns, or nullptr (after
// an ERROR line) when anything is malformed or left over, a reserved field is not
// empty, a key is not understood, is_ca is neither 0 nor 1, a from hop names a user
// or names a host without keys, or a to hop has no host or no keys.
DestConstraints *dest_parse(Buffer *request);

// Releases a record and everything it owns.
void dest_free(DestConstraints *d);

// What a use on a bound connection went to: the last bound host key and the host
// name its constraint gives (empty when none does).
struct DestUse {
    const Key *host_key;
    const char *host;
};

// 1 when every hop of the session's path is permitted by one of d's constraints;
// user must match the to user of the last hop where one is given (a pattern with *
// and ?). A null user asks for a list: when the last binding is for forwarding, some
// constraint must also permit a hop onward from its host. The last hop's host name
// goes to the optional host output. A connection whose binding failed is permitted nothing.
int dest_path_permitted(const DestConstraints *d, const SessionState *s, const char *user, const char **host);

// The parts of a user-authentication request that ssh asks the agent to sign:
// session id, user, the key and, for the host-bound method, the server's host key.
struct UserauthRequest {
    const unsigned char *session_id;
    uint32_t session_id_len;
    char user[256];
    const unsigned char *key_blob;
    uint32_t key_blob_len;
    const unsigned char *host_key_blob;  // nullptr for the plain "publickey" method
    uint32_t host_key_blob_len;
};

// Parses data as a publickey user-authentication request (string session id, byte
// 50, string user, string service, string "publickey" or
// "publickey-hostbound-v00@openssh.com", bool true, string algorithm, string key,
// and string host key for the host-bound method, nothing after); views point into
// data. 1 on success, 0 when data is anything else.
int dest_parse_userauth(const unsigned char *data, uint32_t length, UserauthRequest *out);

// Whether a key of these constraints, whose own blob is key_blob, may sign data on
// the connection of s: 1 yes (with *use filled), 0 no (after an ERROR line). The data
// must be a user-authentication request with this key, for the session last bound
// (a binding for authentication, not forwarding), naming its host key (the plain
// method only on a first hop), along a permitted path for its user.
int dest_sign_permitted(const DestConstraints *d, const SessionState *s, const unsigned char *data, uint32_t length,
                        const unsigned char *key_blob, uint32_t key_blob_len, DestUse *use);
