// The methods of one key algorithm, as each algorithm module registers them: the
// dispatcher in key knows this table, never the algorithms behind it.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "keyrecord.h"

struct KeyMethod {
    const char *name;       // the key type name of blobs and adds ("ssh-rsa", "ecdsa-sha2-nistp256", ...)
    const char *cert_name;  // the name of its certificates ("ssh-rsa-cert-v01@openssh.com", ...)
    int type;               // KeyType
    int nid;                // the curve of ECDSA tables, else 0

    // Reads the public fields after the name of a blob into a new public key; nullptr when malformed.
    Key *(*get_public)(Buffer *b, const KeyMethod *m);
    // Writes the public fields after the name; 1 on success.
    int (*put_public)(Buffer *b, const Key *key);
    // Reads the public and private fields after the name of an add into a new checked
    // private key; nullptr when malformed or inconsistent. Secrets are wiped.
    Key *(*get_private)(Buffer *b, const KeyMethod *m);
    // Reads only the private fields of an add whose public half is pub (a
    // certificate's key) into a new checked private key; nullptr when malformed or
    // when they do not give pub.
    Key *(*get_private_of)(Buffer *b, const Key *pub);
    // Signs data as the flags ask into a new signature blob through the optional
    // outputs; 0 on success, -1 on failure.
    int (*sign)(const Key *key, unsigned char **signature, uint32_t *signature_length, const unsigned char *data,
                uint32_t data_length, uint32_t flags);
    // 1 when signature (a blob: string algorithm, string body) is the key's valid
    // signature over data; 0 otherwise, also for algorithms the agent does not verify.
    int (*verify)(const Key *key, const unsigned char *signature, uint32_t signature_length, const unsigned char *data,
                  uint32_t data_length);
    // Size of the key in bits.
    int (*bits)(const Key *key);
};
