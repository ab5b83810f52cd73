// Lock state, the passphrase hash and the back-off of wrong unlock attempts.
#include "lock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

LockState agent_lock;

// PBKDF2-HMAC-SHA-256 of the passphrase with the salt; 1 on success.
static int lock_hash(const unsigned char *pass, uint32_t len, const unsigned char *salt, unsigned char *out)
{
    static const char EMPTY[] = "";
    const char *p = len > 0 ? reinterpret_cast<const char *>(pass) : EMPTY;
    return PKCS5_PBKDF2_HMAC(p, static_cast<int>(len), salt, LOCK_SALT_LEN, LOCK_PBKDF2_ROUNDS, EVP_sha256(),
                             LOCK_HASH_LEN, out) == 1;
}

// A fresh salt for every lock, so equal passphrases never give equal hashes.
int lock_engage(LockState *lock, const unsigned char *pass, uint32_t len)
{
    if (lock->locked)
        return 0;
    if (RAND_bytes(lock->salt, LOCK_SALT_LEN) != 1 || !lock_hash(pass, len, lock->salt, lock->hash)) {
        OPENSSL_cleanse(lock->hash, LOCK_HASH_LEN);
        return 0;
    }
    lock->locked = 1;
    return 1;
}

int64_t lock_unlock_wait(const LockState *lock, int64_t now)
{
    if (lock->not_before == 0 || now >= lock->not_before)
        return 0;
    return lock->not_before;
}

// 100 ms, 200 ms, 400 ms ... up to 10 s.
int64_t lock_delay_ms(uint32_t failures)
{
    int64_t delay = LOCK_FIRST_DELAY_MS;
    for (uint32_t i = 1; i < failures && delay < LOCK_MAX_DELAY_MS; i++)
        delay *= 2;
    return delay < LOCK_MAX_DELAY_MS ? delay : LOCK_MAX_DELAY_MS;
}

// The hashes are compared in constant time, so the time taken tells nothing of how
// much of a guess was right.
int lock_release(LockState *lock, const unsigned char *pass, uint32_t len, int64_t now)
{
    if (!lock->locked)
        return 0;
    unsigned char attempt[LOCK_HASH_LEN];
    int right = lock_hash(pass, len, lock->salt, attempt) && CRYPTO_memcmp(attempt, lock->hash, LOCK_HASH_LEN) == 0;
    OPENSSL_cleanse(attempt, sizeof attempt);
    if (right) {
        lock_wipe(lock);
        return 1;
    }
    if (lock->failures < UINT32_MAX)
        lock->failures++;
    lock->not_before = now + lock_delay_ms(lock->failures);
    return 0;
}

void lock_wipe(LockState *lock)
{
    OPENSSL_cleanse(lock->salt, LOCK_SALT_LEN);
    OPENSSL_cleanse(lock->hash, LOCK_HASH_LEN);
    lock->locked = 0;
    lock->failures = 0;
    lock->not_before = 0;
}
