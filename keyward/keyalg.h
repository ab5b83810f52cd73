// The registered key algorithms: one array of method tables, looked up by name, by
// certificate name or by a key's own type.
#pragma once

#include "keymethod.h"

// The table of a key type name ("ssh-rsa", the old "rsa" and "dsa" spellings,
// "ecdsa-sha2-nistp256" ...), or nullptr.
const KeyMethod *keyalg_by_name(const char *name);

// The table whose certificates carry this type name ("ssh-ed25519-cert-v01@openssh.com" ...), or nullptr.
const KeyMethod *keyalg_by_cert_name(const char *name);

// The table of a key (by its type and curve), or nullptr for protocol 1 and unknown keys.
const KeyMethod *keyalg_of(const Key *key);
