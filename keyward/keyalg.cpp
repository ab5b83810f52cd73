// The array of algorithms the agent knows.
#include "keyalg.h"

#include <string.h>

#include "ssh-dss.h"
#include "ssh-ecdsa.h"
#include "ssh-ed25519.h"
#include "ssh-rsa.h"

static const KeyMethod *const METHODS[] = {
    &SSH_RSA_METHOD,        &SSH_DSS_METHOD,        &SSH_ED25519_METHOD,
    &SSH_ECDSA_P256_METHOD, &SSH_ECDSA_P384_METHOD, &SSH_ECDSA_P521_METHOD,
};

// Exact, case-sensitive names; "rsa" and "dsa" are the old spellings of adds and blobs.
const KeyMethod *keyalg_by_name(const char *name)
{
    if (strcmp(name, "rsa") == 0)
        return &SSH_RSA_METHOD;
    if (strcmp(name, "dsa") == 0)
        return &SSH_DSS_METHOD;
    for (const KeyMethod *m : METHODS)
        if (strcmp(name, m->name) == 0)
            return m;
    return nullptr;
}

const KeyMethod *keyalg_by_cert_name(const char *name)
{
    for (const KeyMethod *m : METHODS)
        if (strcmp(name, m->cert_name) == 0)
            return m;
    return nullptr;
}

const KeyMethod *keyalg_of(const Key *key)
{
    for (const KeyMethod *m : METHODS)
        if (m->type == key->type && (m->type != KEYTYPE_ECDSA || m->nid == key->ecdsa_nid))
            return m;
    return nullptr;
}
