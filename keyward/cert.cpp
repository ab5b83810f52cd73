// Decoding of certificates: the algorithm's own table reads the key fields inside.
#include "cert.h"

#include <string.h>

#include "bufaux.h"
#include "keyalg.h"
#include "log.h"
#include "xmalloc.h"

// Skips one string; 1 when it was there.
static int skip_string(Buffer *b)
{
    uint32_t len;
    char *s = buffer_get_string(b, &len);
    if (s == nullptr)
        return 0;
    buffer_free_string(s, len);
    return 1;
}

// A string holding a list of strings (pairs when pairs is set: name then data) and
// nothing else; 1 when it is well formed. The list's bytes go to the optional kept
// output (a new block, with their length).
static int check_list(Buffer *b, int pairs, unsigned char **kept = nullptr, uint32_t *kept_len = nullptr)
{
    uint32_t len;
    char *s = buffer_get_string(b, &len);
    if (s == nullptr)
        return 0;
    Buffer list;
    buffer_init(&list);
    buffer_append(&list, s, len);
    int ok = 1;
    while (ok && buffer_len(&list) > 0)
        ok = skip_string(&list) && (!pairs || skip_string(&list));
    buffer_free(&list);
    if (ok && kept != nullptr) {
        *kept = reinterpret_cast<unsigned char *>(s);
        *kept_len = len;
    } else {
        xfree(s);
    }
    return ok;
}

// A string kept as a new block through out (with its length).
static int get_kept(Buffer *b, char **out, uint32_t *length)
{
    *out = buffer_get_string(b, length);
    return *out != nullptr;
}

Key *cert_from_blob(const unsigned char *blob, uint32_t length, const KeyMethod **method)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, blob, length);
    uint32_t name_len;
    char *name = buffer_get_string(&b, &name_len);
    const KeyMethod *m = name != nullptr ? keyalg_by_cert_name(name) : nullptr;
    if (name != nullptr)
        xfree(name);
    Key *key = nullptr;
    if (m != nullptr && skip_string(&b))
        key = m->get_public(&b, m);
    KeyCert *cert = static_cast<KeyCert *>(xmalloc(sizeof(KeyCert)));
    *cert = {nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0};
    uint64_t serial, valid_after, valid_before;
    uint32_t id_len = 0;
    char *sig_key = nullptr;
    int ok = key != nullptr && buffer_get_int64(&b, &serial) && buffer_get_int(&b, &cert->cert_type) &&
             get_kept(&b, &cert->key_id, &id_len) && check_list(&b, 0, &cert->principals, &cert->principals_len) &&
             buffer_get_int64(&b, &valid_after) && buffer_get_int64(&b, &valid_before) && check_list(&b, 1) &&
             check_list(&b, 1) && skip_string(&b) && get_kept(&b, &sig_key, &cert->signature_key_len) &&
             cert->signature_key_len > 0;
    cert->signature_key = reinterpret_cast<unsigned char *>(sig_key);
    uint32_t sig_len = 0;
    char *sig = ok ? buffer_get_string(&b, &sig_len) : nullptr;
    ok = ok && sig != nullptr && sig_len > 0 && buffer_len(&b) == 0 &&
         (cert->cert_type == SSH2_CERT_TYPE_USER || cert->cert_type == SSH2_CERT_TYPE_HOST);
    if (sig != nullptr)
        xfree(sig);
    buffer_free(&b);
    if (!ok) {
        if (key != nullptr)
            error("cert_from_blob: malformed certificate");
        key_cert_free(cert);
        if (key != nullptr)
            key_free(key);
        return nullptr;
    }
    cert->blob = static_cast<unsigned char *>(xmalloc(length));
    memcpy(cert->blob, blob, length);
    cert->blob_len = length;
    key->cert = cert;
    if (method != nullptr)
        *method = m;
    return key;
}

// The public half comes from the certificate; the private fields must give it.
Key *cert_get_private(Buffer *request)
{
    uint32_t blen;
    char *blob = buffer_get_string(request, &blen);
    if (blob == nullptr)
        return nullptr;
    const KeyMethod *m = nullptr;
    Key *pub = cert_from_blob(reinterpret_cast<unsigned char *>(blob), blen, &m);
    xfree(blob);
    if (pub == nullptr)
        return nullptr;
    Key *key = m->get_private_of(request, pub);
    if (key == nullptr) {
        error("cert_get_private: private key does not match the certificate");
    } else {
        key->cert = pub->cert;
        pub->cert = nullptr;
    }
    key_free(pub);
    return key;
}
