// Field codecs of the agent protocol on a Buffer: uint32, byte, string, cstring,
// protocol 1 bignum and protocol 2 mpint, all most significant byte first.
// Every getter returns 1 (or a block) on success and 0 (or nullptr) on failure and
// consumes bytes only on success, so malformed input is a clean failure path.
#pragma once

#include <openssl/bn.h>

#include <cstdint>

#include "buffer.h"

// The largest string a decoder accepts.
constexpr uint32_t BUFFER_MAX_STRING_LEN = 262144;

// The one decoder of a 32-bit big-endian value (lengths, counts, flags): the first
// four bytes at p, which the caller has checked are there.
uint32_t get_u32(const unsigned char *p);

// Reads the uint32 at the front without consuming it; 0 when fewer than 4 bytes are unread.
int buffer_peek_int(const Buffer *b, uint32_t *value);

void buffer_put_int(Buffer *b, uint32_t value);
int buffer_get_int(Buffer *b, uint32_t *value);

// A 64-bit big-endian value.
void buffer_put_int64(Buffer *b, uint64_t value);
int buffer_get_int64(Buffer *b, uint64_t *value);

void buffer_put_char(Buffer *b, unsigned int value);
// Stores the byte (0 to 255) through value.
int buffer_get_char(Buffer *b, unsigned int *value);

void buffer_put_string(Buffer *b, const void *data, uint32_t n);
// Writes text without its terminator as a string.
void buffer_put_cstring(Buffer *b, const char *text);

// A new block with the N string bytes and a zero byte after them, owned by the
// caller; N goes through the optional length output. nullptr when the length is
// above BUFFER_MAX_STRING_LEN or the bytes are not all there.
char *buffer_get_string(Buffer *b, uint32_t *length);

// Releases a block from buffer_get_string after overwriting it (it may hold key material).
void buffer_free_string(char *block, uint32_t length);

// Protocol 1 number: 2-byte bit count, then the magnitude.
void buffer_put_bignum(Buffer *b, const BIGNUM *number);
int buffer_get_bignum(Buffer *b, BIGNUM *number);

// Protocol 2 mpint: a string with the two's-complement value.
void buffer_put_bignum2(Buffer *b, const BIGNUM *number);
int buffer_get_bignum2(Buffer *b, BIGNUM *number);

// Reads count protocol 1 numbers (buffer_get_bignums) or mpints (buffer_get_bignums2) into
// new numbers the caller owns; returns 0 with none left allocated when a field is malformed.
int buffer_get_bignums(Buffer *b, BIGNUM **numbers, int count);
int buffer_get_bignums2(Buffer *b, BIGNUM **numbers, int count);
