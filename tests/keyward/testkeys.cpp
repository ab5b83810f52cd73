// Shared helpers of the agent's unit tests.
#include "testkeys.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <vector>

#include "agent.h"
#include "buffer.h"

// Makes test keys, writes the agent's wire formats independently of its own encoders, and runs
// requests through a slot. be32 and wire_string are the base of the encoders; mpint and bignum1
// write numbers, and the param_ functions fetch them from a key for the payload and blob builders.
// A payload becomes a request once frame adds the length and type, and feed passes it to
// process_message and collects the replies. A slot needs test_slot_init before feed and
// test_slot_free afterwards.
const std::string SUCCESS_REPLY = std::string("\x00\x00\x00\x01\x06", 5);
// The explicit size is needed because the text starts with zero bytes and would otherwise end up
// empty. The first four bytes give the length 1 and the fifth is the message type.
const std::string FAILURE_REPLY = std::string("\x00\x00\x00\x01\x05", 5);

// Reads a private key (RSA or DSA) from PEM text.
EVP_PKEY *test_pkey(const char *pem)
{
    // The length -1 means the text ends at its zero byte.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return pkey;
}

// Reads one number of a key through the generic parameter interface.
BIGNUM *test_param(const EVP_PKEY *pkey, const char *name)
{
    BIGNUM *n = nullptr;
    // Since n starts as null, the library allocates a new number, which the caller then owns.
    return EVP_PKEY_get_bn_param(pkey, name, &n) == 1 ? n : nullptr;
}

// Wraps a PEM key into the agent's record.
Key *test_key(const char *pem, int type)
{
    EVP_PKEY *pkey = test_pkey(pem);
    return pkey != nullptr ? key_new(type, 0, pkey) : nullptr;
}

// A fresh ECDSA or Ed25519 key pair: key generation on these curves takes microseconds.
Key *test_generated_key(int type, int nid)
{
    // The EC generator takes a curve name, so the nid is turned into its short name, such as
    // "prime256v1".
    EVP_PKEY *pkey = type == KEYTYPE_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid));
    return pkey != nullptr ? key_new(type, type == KEYTYPE_ECDSA ? nid : 0, pkey) : nullptr;
}

// Any nid other than the first two yields "nistp521", so pass only one of the three supported
// curves.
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
    // Large enough for the longest point used: an uncompressed P-521 point takes 1 + 2 * 66 = 133
    // bytes.
    unsigned char q[200];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY, q, sizeof q, &len);
    return std::string(reinterpret_cast<char *>(q), len);
}

// The result already carries its length prefix, unlike the other field helpers, so it must not go
// through wire_string again.
std::string ecdsa_private(const Key *k)
{
    return param_mpint(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
}

std::string ed25519_public(const Key *k)
{
    unsigned char a[32];
    // Holds the buffer's size on the way in and the number of bytes written on the way out.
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
    // Flips the lowest bit of y. The length, the leading form byte and x stay valid, so only a
    // check of the curve equation can reject the point.
    p[p.size() - 1] = static_cast<char>(p[p.size() - 1] ^ 1);
    return p;
}

std::string point_compressed(const std::string &q)
{
    // Leaves out the form byte: a 65-byte point gives 32 bytes for each coordinate.
    size_t half = (q.size() - 1) / 2;
    // The first byte is 0x02 for an even y and 0x03 for an odd one, followed by x alone, 33 bytes
    // for P-256.
    return std::string(1, static_cast<char>(0x02 + (q[q.size() - 1] & 1))) + q.substr(1, half);
}

std::string unhex(const std::string &hex)
{
    std::string s;
    // Takes two digits at a time and ignores a single one left over, so "abc" gives the one byte
    // 0xab.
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
    // The private field joins seed and public key into one string of 64 bytes.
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
    // The length counts bytes and zero bytes are kept: "ssh-dss" becomes 00 00 00 07 and its seven
    // letters.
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
    // A set top bit would read as a negative number, so a zero byte goes in front: 0x80 is written
    // as 00 00 00 02 00 80, and 0x7f as 00 00 00 01 7f. Zero has no magnitude bytes and becomes
    // four zero bytes.
    if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80))
        m.insert(m.begin(), '\0');
    return wire_string(m);
}

std::string bignum1(const BIGNUM *n)
{
    int bits = BN_num_bits(n);
    // The 16-bit prefix counts bits, not bytes: 65537 has 17 bits and is written as 00 11 01 00
    // 01.
    return std::string(1, static_cast<char>(bits >> 8)) + std::string(1, static_cast<char>(bits)) + magnitude(n);
}

std::string frame(unsigned int type, const std::string &payload)
{
    // The length includes the type byte, so an empty payload gives length 1.
    return be32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

// Encodes one number of a key with the given writer, wiping the copy afterwards.
static std::string encoded_param(const EVP_PKEY *pkey, const char *name, std::string (*write)(const BIGNUM *))
{
    BIGNUM *n = test_param(pkey, name);
    // A missing number adds nothing at all, not even a length, so the fields after it move up.
    if (n == nullptr)
        return {};
    std::string s = write(n);
    BN_clear_free(n);
    return s;
}

std::string param_mpint(const EVP_PKEY *pkey, const char *name)
{
    return encoded_param(pkey, name, mpint);
}

std::string param_bignum1(const EVP_PKEY *pkey, const char *name)
{
    return encoded_param(pkey, name, bignum1);
}

std::string rsa1_public(const EVP_PKEY *rsa)
{
    return param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_E) + param_bignum1(rsa, OSSL_PKEY_PARAM_RSA_N);
}

std::string add_rsa2_payload(const EVP_PKEY *rsa, const std::string &comment, const std::string &name)
{
    std::string s = wire_string(name);
    // Here n comes before e, the reverse of the order in rsa_blob.
    for (const char *p : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                          OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2})
        s += param_mpint(rsa, p);
    return s + wire_string(comment);
}

std::string add_dsa2_payload(const EVP_PKEY *dsa, const std::string &comment, const std::string &name)
{
    std::string s = wire_string(name);
    for (const char *p : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY,
                          OSSL_PKEY_PARAM_PRIV_KEY})
        s += param_mpint(dsa, p);
    return s + wire_string(comment);
}

std::string add_rsa1_payload(const EVP_PKEY *rsa, const std::string &comment)
{
    BIGNUM *n = test_param(rsa, OSSL_PKEY_PARAM_RSA_N);
    // The modulus size appears twice: as a 32-bit count here, then in the 16-bit prefix that
    // bignum1 writes.
    std::string s = be32(static_cast<uint32_t>(BN_num_bits(n))) + bignum1(n);
    BN_free(n);
    // The fifth number is stored as q and the sixth as p.
    for (const char *p : {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR1})
        s += param_bignum1(rsa, p);
    return s + wire_string(comment);
}

std::string rsa_blob(const EVP_PKEY *rsa)
{
    return wire_string("ssh-rsa") + param_mpint(rsa, OSSL_PKEY_PARAM_RSA_E) + param_mpint(rsa, OSSL_PKEY_PARAM_RSA_N);
}

std::string dsa_blob(const EVP_PKEY *dsa)
{
    std::string s = wire_string("ssh-dss");
    for (const char *p : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY})
        s += param_mpint(dsa, p);
    return s;
}

void test_slot_init(SocketSlot *slot)
{
    slot->fd = -1;
    // feed handles messages only while the slot has this type.
    slot->type = AUTH_CLIENT;
    buffer_init(&slot->input);
    buffer_init(&slot->output);
    slot->parked = PARK_NONE;
    slot->client = {-1, "unknown"};
    slot->client_program = nullptr;
    session_init(&slot->session);
}

void test_slot_free(SocketSlot *slot)
{
    // A slot already emptied is left alone, so a second call does nothing and test code may free a
    // slot again in its teardown.
    if (slot->type != AUTH_EMPTY) {
        buffer_free(&slot->input);
        buffer_free(&slot->output);
        session_clear(&slot->session);
        slot->type = AUTH_EMPTY;
    }
}

std::string feed(SocketSlot *slot, const std::string &bytes)
{
    buffer_append(&slot->input, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // One call may carry several requests, whose replies come back joined. The type is tested
    // again on each round because handling a message can change it.
    while (slot->type == AUTH_CLIENT && process_message(slot))
        ;
    // A slot that stopped being a client has its output left untouched, and the caller gets an
    // empty string.
    if (slot->type != AUTH_CLIENT)
        return {};
    std::string out(reinterpret_cast<char *>(buffer_ptr(&slot->output)), buffer_len(&slot->output));
    // Empties the output so that the next call returns only its own replies.
    buffer_consume(&slot->output, buffer_len(&slot->output));
    return out;
}
