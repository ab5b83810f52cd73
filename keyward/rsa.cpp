// RSA operations the agent adds to the library's: CRT exponents and challenge decryption.
#include "rsa.h"

#include <string.h>

#include "log.h"
#include "xmalloc.h"

// Computes the two CRT exponents from d, p and q; a zero divisor fails cleanly.
int rsa_derive_crt_exponents(RSA *rsa)
{
    const BIGNUM *d, *p, *q;
    RSA_get0_key(rsa, nullptr, nullptr, &d);
    RSA_get0_factors(rsa, &p, &q);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *scratch = BN_new();
    BIGNUM *dmq1 = BN_new();
    BIGNUM *dmp1 = BN_new();
    if (ctx == nullptr || scratch == nullptr || dmq1 == nullptr || dmp1 == nullptr)
        fatal("rsa_derive_crt_exponents: out of memory");
    int ok = BN_sub(scratch, q, BN_value_one()) && BN_mod(dmq1, d, scratch, ctx) &&
             BN_sub(scratch, p, BN_value_one()) && BN_mod(dmp1, d, scratch, ctx);
    BN_clear_free(scratch);
    BN_CTX_free(ctx);
    if (!ok) {
        BN_clear_free(dmq1);
        BN_clear_free(dmp1);
        return 0;
    }
    RSA_set0_crt_params(rsa, dmp1, dmq1, nullptr);
    return 1;
}

// Private decryption with PKCS #1 v1.5 padding; the work areas are wiped.
int rsa_private_decrypt(BIGNUM *out, const BIGNUM *in, RSA *rsa)
{
    int olen = RSA_size(rsa);
    int ilen = BN_num_bytes(in);
    if (olen <= 0 || ilen <= 0) {
        error("rsa_private_decrypt() failed");
        return -1;
    }
    unsigned char *outbuf = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(olen)));
    unsigned char *inbuf = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(ilen)));
    BN_bn2bin(in, inbuf);
    int len = RSA_private_decrypt(ilen, inbuf, outbuf, rsa, RSA_PKCS1_PADDING);
    if (len > 0)
        BN_bin2bn(outbuf, len, out);
    else
        error("rsa_private_decrypt() failed");
    explicit_bzero(outbuf, static_cast<size_t>(olen));
    explicit_bzero(inbuf, static_cast<size_t>(ilen));
    xfree(outbuf);
    xfree(inbuf);
    return len;
}
