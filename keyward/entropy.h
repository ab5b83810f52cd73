// Seeding of the crypto library's random pool and the library version check.
#pragma once

#include <cstddef>

// Fills buffer with count bytes from "/dev/urandom"; 1 on success, 0 (after an ERROR line) on failure.
int read_random_bytes(void *buffer, size_t count);

// Adds 32 bytes from "/dev/urandom" to the library's pool; fatal when that fails
// and the library's own pool is not seeded either.
void seed_random_generator();

// 1 when a run-time library with version number runtime may serve an agent built
// against headers of version built: same major version and not older.
int crypto_versions_compatible(unsigned long built, unsigned long runtime);

// Fatal unless the run-time libcrypto is compatible with the headers the agent was built with.
void check_crypto_library_version();
