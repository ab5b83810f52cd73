// Shared helpers of the agent's unit tests.
#include "testkeys.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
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
    BIO *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return pkey != nullptr ? key_new(type, 0, pkey) : nullptr;
}

// A fresh ECDSA or Ed25519 key pair: key generation on these curves takes microseconds.
Key *test_generated_key(int type, int nid)
{
    EVP_PKEY *pkey = type == KEYTYPE_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid));
    return pkey != nullptr ? key_new(type, type == KEYTYPE_ECDSA ? nid : 0, pkey) : nullptr;
}

std::string ecdsa_curve_name(int nid)
{
    switch (nid) {
    case NID_X9_62_prime256v1: return "nistp256";
    case NID_secp384r1: return "nistp384";
    default: return "nistp521";
    }
}

std::string ecdsa_point(const Key *k)
{
    unsigned char q[200];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY, q, sizeof q, &len);
    return std::string(reinterpret_cast<char *>(q), len);
}

std::string ecdsa_private(const Key *k)
{
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    std::string m = mpint(d);
    BN_clear_free(d);
    return m;
}

std::string ed25519_public(const Key *k)
{
    unsigned char a[32];
    size_t len = sizeof a;
    EVP_PKEY_get_raw_public_key(k->pkey, a, &len);
    return std::string(reinterpret_cast<char *>(a), len);
}

std::string ed25519_seed(const Key *k)
{
    unsigned char seed[32];
    size_t len = sizeof seed;
    EVP_PKEY_get_raw_private_key(k->pkey, seed, &len);
    return std::string(reinterpret_cast<char *>(seed), len);
}

std::string point_off_curve(const std::string &q)
{
    std::string p = q;
    p[p.size() - 1] = static_cast<char>(p[p.size() - 1] ^ 1);
    return p;
}

std::string point_compressed(const std::string &q)
{
    size_t half = (q.size() - 1) / 2;
    return std::string(1, static_cast<char>(0x02 + (q[q.size() - 1] & 1))) + q.substr(1, half);
}

std::string unhex(const std::string &hex)
{
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        s.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return s;
}

std::string add_ecdsa_payload(const Key *k, const std::string &comment)
{
    return wire_string(key_algorithm_name(k)) + wire_string(ecdsa_curve_name(k->ecdsa_nid)) +
           wire_string(ecdsa_point(k)) + ecdsa_private(k) + wire_string(comment);
}

std::string add_ed25519_payload(const Key *k, const std::string &comment)
{
    std::string a = ed25519_public(k);
    return wire_string("ssh-ed25519") + wire_string(a) + wire_string(ed25519_seed(k) + a) + wire_string(comment);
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
