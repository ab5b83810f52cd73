// Protocol 1 identities: key layouts of remove and list (the add's private fields are
// decoded by rsa).
#include "protocol1.h"

#include "bufaux.h"
#include "log.h"
#include "rsa.h"

// Announced bit count, e, n; a wrong bit count is only worth a warning.
Key *rsa1_get_public_key(Buffer *request)
{
    uint32_t bits;
    BIGNUM *nums[2];  // e, n
    if (!buffer_get_int(request, &bits) || !buffer_get_bignums(request, nums, 2))
        return nullptr;
    Key *key = rsa_key_from_public(KEYTYPE_RSA1, nums[1], nums[0]);
    BN_free(nums[0]);
    BN_free(nums[1]);
    if (key == nullptr)
        return nullptr;
    if (static_cast<uint32_t>(key_bits(key)) != bits)
        log_info("Warning: identity keysize mismatch: actual %d, announced %d", key_bits(key), static_cast<int>(bits));
    return key;
}

// Listing layout: bits, e before n.
void rsa1_put_public_key(Buffer *b, const Key *key)
{
    BIGNUM *n, *e;
    if (!rsa_key_public_numbers(key, &n, &e))
        fatal("rsa1_put_public_key: cannot read a stored key");
    buffer_put_int(b, static_cast<uint32_t>(key_bits(key)));
    buffer_put_bignum(b, e);
    buffer_put_bignum(b, n);
    BN_free(n);
    BN_free(e);
}
