// Key records: construction and release.
#include "keyrecord.h"

#include "log.h"
#include "xmalloc.h"

// New plain record around pkey.
Key *key_new(int type, int ecdsa_nid, EVP_PKEY *pkey)
{
    if (type < KEYTYPE_RSA1 || type > KEYTYPE_ED25519)
        fatal("key_new: bad key type %d", type);
    Key *k = static_cast<Key *>(xmalloc(sizeof(Key)));
    k->type = type;
    k->ecdsa_nid = type == KEYTYPE_ECDSA ? ecdsa_nid : 0;
    k->pkey = pkey;
    k->cert = nullptr;
    return k;
}

void key_cert_free(KeyCert *cert)
{
    if (cert->blob != nullptr)
        xfree(cert->blob);
    if (cert->key_id != nullptr)
        xfree(cert->key_id);
    if (cert->principals != nullptr)
        xfree(cert->principals);
    if (cert->signature_key != nullptr)
        xfree(cert->signature_key);
    xfree(cert);
}

// Releases object and record; the library clears the private parts of every key type it frees.
void key_free(Key *key)
{
    if (key->type < KEYTYPE_RSA1 || key->type > KEYTYPE_ED25519)
        fatal("key_free: bad key type %d", key->type);
    EVP_PKEY_free(key->pkey);
    key->pkey = nullptr;
    if (key->cert != nullptr)
        key_cert_free(key->cert);
    xfree(key);
}
