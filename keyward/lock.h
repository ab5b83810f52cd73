// The agent's lock: while locked no key is listed or used. The passphrase is kept
// only as a salted PBKDF2-HMAC-SHA-256 hash, and wrong unlock attempts are answered
// only after a delay that doubles with each one.
#pragma once

#include <cstdint>

constexpr uint32_t LOCK_SALT_LEN = 16;
constexpr uint32_t LOCK_HASH_LEN = 32;
constexpr int LOCK_PBKDF2_ROUNDS = 8192;
// Delay after the first wrong passphrase, doubled after each further one up to the cap.
constexpr int64_t LOCK_FIRST_DELAY_MS = 100;
constexpr int64_t LOCK_MAX_DELAY_MS = 10000;

struct LockState {
    int locked;
    unsigned char salt[LOCK_SALT_LEN];
    unsigned char hash[LOCK_HASH_LEN];
    uint32_t failures;   // wrong passphrases since the last successful unlock
    int64_t not_before;  // monotonic ms before which no unlock is tried; 0 for none
};

// The agent's one lock.
extern LockState agent_lock;

// Locks with the passphrase: 1 when it was unlocked and is locked now; 0 when it was
// already locked or the hash could not be made (it then stays unlocked).
int lock_engage(LockState *lock, const unsigned char *pass, uint32_t len);

// 0 when an unlock attempt may be judged at now; otherwise the time it may be.
int64_t lock_unlock_wait(const LockState *lock, int64_t now);

// Judges an unlock attempt at now: 1 when locked and the passphrase is right (the
// hash is wiped and the delay reset); 0 when not locked or wrong (a wrong one counts
// a failure and sets the delay before the next attempt).
int lock_release(LockState *lock, const unsigned char *pass, uint32_t len, int64_t now);

// The delay after the given number of consecutive wrong passphrases (1 or more).
int64_t lock_delay_ms(uint32_t failures);

// Unlocked, no failures, salt and hash overwritten.
void lock_wipe(LockState *lock);
