// The agent's record of one key, below every algorithm: its type, its curve, the
// crypto library's generic key object and, for a certificate, the certificate
// itself. Algorithm modules build these records; key dispatches over them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

enum KeyType {
    KEYTYPE_RSA1 = 0,     // protocol 1 RSA
    KEYTYPE_RSA = 1,      // "ssh-rsa"
    KEYTYPE_DSA = 2,      // "ssh-dss"
    KEYTYPE_UNSPEC = 3,   // a blob of a name the agent does not know; no key object
    KEYTYPE_ECDSA = 4,    // "ecdsa-sha2-nistp256", "-nistp384", "-nistp521" (see ecdsa_nid)
    KEYTYPE_ED25519 = 5,  // "ssh-ed25519"
};

// The 16384-bit cap on RSA moduli of both protocols: larger keys are refused when added.
constexpr int RSA_MAX_MODULUS_BITS = 16384;

// Flags of a sign request understood by the signers.
constexpr uint32_t SSH_AGENT_OLD_SIGNATURE = 0x01;  // DSA: the bare 40-byte r and s
constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 0x02;   // RSA: "rsa-sha2-256"
constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 0x04;   // RSA: "rsa-sha2-512" (wins over 0x02)

// The certificate a key was added with: the agent keeps its blob whole (lists and
// requests name the key by it) and the fields it reports; validity and the CA are
// the server's to judge.
struct KeyCert {
    unsigned char *blob;  // owned: the whole certificate blob, type name first
    uint32_t blob_len;
    uint32_t cert_type;         // 1 user, 2 host
    char *key_id;               // owned, terminated
    unsigned char *principals;  // owned: the list of principal strings as the blob holds it
    uint32_t principals_len;
    unsigned char *signature_key;  // owned: the blob of the CA's key
    uint32_t signature_key_len;
};

struct Key {
    int type;        // one of KeyType
    int ecdsa_nid;   // curve of a KEYTYPE_ECDSA key (NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1), else 0
    EVP_PKEY *pkey;  // owned; public or private; nullptr only for KEYTYPE_UNSPEC
    KeyCert *cert;   // owned; nullptr for a plain key
};

// A new plain record of the type that takes ownership of pkey (nullptr for
// KEYTYPE_UNSPEC); a type outside KeyType is fatal ("key_new: bad key type %d").
Key *key_new(int type, int ecdsa_nid, EVP_PKEY *pkey);

// Releases the key object (the library clears its private numbers), the certificate
// and the record.
void key_free(Key *key);

// Releases a certificate record and what it owns.
void key_cert_free(KeyCert *cert);
