// Feeds arbitrary bytes to the key layer's decoders of client input: the first
// byte picks a public-key blob (0), the private fields of a protocol 2 add (1) or
// of a protocol 1 add (2); the rest is the input. A decoded key must encode again,
// equal itself once rebuilt from its own blob, and sign when it is small enough to
// do so quickly; nothing may read past the bytes given or end the process.
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "key.h"
#include "rsa.h"
#include "xmalloc.h"

// Checks the invariants every decoded protocol 2 key keeps.
static void check_key2(const Key *key, bool is_private)
{
    unsigned char *blob = nullptr;
    uint32_t len = 0;
    if (key->type == KEYTYPE_UNSPEC) {
        if (key_to_blob(key, &blob, &len) != 0)
            std::abort();
        return;
    }
    if (key_to_blob(key, &blob, &len) == 0)
        std::abort();
    Key *again = key_from_blob(blob, len);
    if (again == nullptr || key_equal(key, again) != 1)
        std::abort();
    key_free(again);
    xfree(blob);
    char *fp = key_fingerprint(key);
    if (fp == nullptr || std::strncmp(fp, "SHA256:", 7) != 0)
        std::abort();
    xfree(fp);
    if (is_private && key_bits(key) <= 2048) {
        unsigned char *sig = nullptr;
        uint32_t slen = 0;
        static const unsigned char DATA[] = "fuzz";
        if (key_sign(key, &sig, &slen, DATA, sizeof DATA, 0x07) == 0)
            xfree(sig);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    const unsigned char *input = data + 1;
    uint32_t length = static_cast<uint32_t>(size - 1);
    if (data[0] % 3 == 0) {
        Key *key = key_from_blob(input, length);
        if (key != nullptr) {
            check_key2(key, false);
            key_free(key);
        }
        return 0;
    }
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, input, length);
    Key *key = data[0] % 3 == 1 ? key_get_private2(&b) : rsa1_get_private_key(&b);
    if (key != nullptr) {
        if (key->type == KEYTYPE_RSA1) {
            BIGNUM *n, *e;
            if (!rsa_key_public_numbers(key, &n, &e))
                std::abort();
            BN_free(n);
            BN_free(e);
        } else {
            check_key2(key, true);
        }
        key_free(key);
    }
    buffer_free(&b);
    return 0;
}
