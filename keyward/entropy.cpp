// Random seeding and the crypto library version check, run once before the fork.
#include "entropy.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "atomicio.h"
#include "log.h"

static const char RANDOM_POOL[] = "/dev/urandom";
static const int SEED_SIZE = 32;

// Reads count bytes of the kernel's random pool.
int read_random_bytes(void *buffer, size_t count)
{
    int fd = open(RANDOM_POOL, O_RDONLY);
    if (fd == -1) {
        error("Couldn't open random pool \"%s\": %s", RANDOM_POOL, strerror(errno));
        return 0;
    }
    if (atomicio(read, fd, buffer, count) != static_cast<ssize_t>(count)) {
        error("Couldn't read from random pool \"%s\": %s", RANDOM_POOL, strerror(errno));
        close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

// Seeds the library's pool, tolerating a missing device when the library seeded itself.
void seed_random_generator()
{
    unsigned char seed[SEED_SIZE];
    log_debug1("Seeding random number generator");
    if (read_random_bytes(seed, sizeof seed))
        RAND_add(seed, sizeof seed, SEED_SIZE);
    else if (!RAND_status())
        fatal("Entropy collection failed and entropy exhausted");
    explicit_bzero(seed, sizeof seed);
}

// Same major version (the library keeps its ABI within one) and no older than the headers.
int crypto_versions_compatible(unsigned long built, unsigned long runtime)
{
    return (built >> 28) == (runtime >> 28) && runtime >= built;
}

// Compares the run-time version number with the one of the headers used at build time.
void check_crypto_library_version()
{
    unsigned long built = OPENSSL_VERSION_NUMBER;
    unsigned long runtime = OpenSSL_version_num();
    if (!crypto_versions_compatible(built, runtime))
        fatal("OpenSSL version mismatch. Built against %lx, you have %lx", built, runtime);
}
