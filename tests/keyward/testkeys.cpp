// Shared helpers of the agent's unit tests.
#include "testkeys.h"

#include <openssl/pem.h>

#include <vector>

#include "agent.h"
#include "buffer.h"

const std::string SUCCESS_REPLY = std::string("\x00\x00\x00\x01\x06", 5);
const std::string FAILURE_REPLY = std::string("\x00\x00\x00\x01\x05", 5);

// Reads an RSA private key from PEM text.
RSA *test_rsa(const char *pem)
{
    BIO *bio = BIO_new_mem_buf(pem, -1);
    RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return rsa;
}

// Reads a DSA private key from PEM text.
DSA *test_dsa(const char *pem)
{
    BIO *bio = BIO_new_mem_buf(pem, -1);
    DSA *dsa = PEM_read_bio_DSAPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return dsa;
}

// Wraps a PEM key into the agent's record.
Key *test_key(const char *pem, int type)
{
    Key *k = static_cast<Key *>(malloc(sizeof(Key)));
    k->type = type;
    k->rsa = type == KEYTYPE_DSA ? nullptr : test_rsa(pem);
    k->dsa = type == KEYTYPE_DSA ? test_dsa(pem) : nullptr;
    return k;
}

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

std::string wire_string(const std::string &s)
{
    return be32(static_cast<uint32_t>(s.size())) + s;
}

// Magnitude bytes of a number.
static std::string magnitude(const BIGNUM *n)
{
    std::vector<unsigned char> v(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, v.data());
    return std::string(v.begin(), v.end());
}

std::string mpint(const BIGNUM *n)
{
    std::string m = magnitude(n);
    if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80))
        m.insert(m.begin(), '\0');
    return wire_string(m);
}

std::string bignum1(const BIGNUM *n)
{
    int bits = BN_num_bits(n);
    return std::string(1, static_cast<char>(bits >> 8)) + std::string(1, static_cast<char>(bits)) + magnitude(n);
}

std::string frame(unsigned int type, const std::string &payload)
{
    return be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

std::string add_rsa2_payload(const RSA *rsa, const std::string &comment, const std::string &name)
{
    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    return wire_string(name) + mpint(n) + mpint(e) + mpint(d) + mpint(iqmp) + mpint(p) + mpint(q) +
           wire_string(comment);
}

std::string add_dsa2_payload(const DSA *dsa, const std::string &comment, const std::string &name)
{
    const BIGNUM *p, *q, *g, *y, *x;
    DSA_get0_pqg(dsa, &p, &q, &g);
    DSA_get0_key(dsa, &y, &x);
    return wire_string(name) + mpint(p) + mpint(q) + mpint(g) + mpint(y) + mpint(x) + wire_string(comment);
}

std::string add_rsa1_payload(const RSA *rsa, const std::string &comment)
{
    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    // The fifth number is stored as q and the sixth as p.
    return be32(static_cast<uint32_t>(BN_num_bits(n))) + bignum1(n) + bignum1(e) + bignum1(d) + bignum1(iqmp) +
           bignum1(q) + bignum1(p) + wire_string(comment);
}

std::string rsa_blob(const RSA *rsa)
{
    const BIGNUM *n, *e;
    RSA_get0_key(rsa, &n, &e, nullptr);
    return wire_string("ssh-rsa") + mpint(e) + mpint(n);
}

std::string dsa_blob(const DSA *dsa)
{
    const BIGNUM *p, *q, *g, *y;
    DSA_get0_pqg(dsa, &p, &q, &g);
    DSA_get0_key(dsa, &y, nullptr);
    return wire_string("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y);
}

void test_slot_init(SocketSlot *slot)
{
    slot->fd = -1;
    slot->type = AUTH_CLIENT;
    buffer_init(&slot->input);
    buffer_init(&slot->output);
}

void test_slot_free(SocketSlot *slot)
{
    if (slot->type != AUTH_EMPTY) {
        buffer_free(&slot->input);
        buffer_free(&slot->output);
        slot->type = AUTH_EMPTY;
    }
}

std::string feed(SocketSlot *slot, const std::string &bytes)
{
    buffer_append(&slot->input, bytes.data(), static_cast<uint32_t>(bytes.size()));
    while (slot->type == AUTH_CLIENT && process_message(slot))
        ;
    if (slot->type != AUTH_CLIENT)
        return {};
    std::string out(reinterpret_cast<char *>(buffer_ptr(&slot->output)), buffer_len(&slot->output));
    buffer_consume(&slot->output, buffer_len(&slot->output));
    return out;
}
