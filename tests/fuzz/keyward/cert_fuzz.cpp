// Feeds arbitrary bytes to the certificate decoders: the first byte picks a whole
// certificate blob (0) or the fields of a certificate add after the type name (1:
// string certificate, then the private fields). A decoded certificate must give back
// its own blob, be found again by key_from_blob and have a fingerprint; nothing may
// read past the bytes given or end the process.
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "cert.h"
#include "key.h"
#include "xmalloc.h"

// The invariants of a decoded certificate key.
static void check_cert(const Key *key, const unsigned char *blob, uint32_t length)
{
    if (key->cert == nullptr)
        std::abort();
    unsigned char *out = nullptr;
    uint32_t len = 0;
    if (key_to_blob(key, &out, &len) == 0)
        std::abort();
    if (blob != nullptr && (len != length || std::memcmp(out, blob, len) != 0))
        std::abort();
    Key *again = key_from_blob(out, len);
    if (again == nullptr || key_equal(again, key) != 1)
        std::abort();
    key_free(again);
    xfree(out);
    char *fp = key_fingerprint(key);
    if (fp == nullptr)
        std::abort();
    xfree(fp);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    const unsigned char *rest = data + 1;
    uint32_t len = static_cast<uint32_t>(size - 1);
    if (data[0] % 2 == 0) {
        Key *k = cert_from_blob(rest, len, nullptr);
        if (k != nullptr) {
            check_cert(k, rest, len);
            key_free(k);
        }
    } else {
        Buffer b;
        buffer_init(&b);
        buffer_append(&b, rest, len);
        Key *k = cert_get_private(&b);
        if (k != nullptr) {
            check_cert(k, nullptr, 0);
            key_free(k);
        }
        buffer_free(&b);
    }
    return 0;
}
