// Buffer: the growable byte queue every byte to and from a client passes through.
#pragma once

#include <cstdint>

struct Buffer {
    unsigned char *storage;  // the allocation, owned
    uint32_t capacity;       // size of storage
    uint32_t read_offset;    // first unread byte
    uint32_t write_offset;   // one past the last written byte; always below capacity
    uint32_t high_water;     // highest write_offset ever reached: the bytes a wipe must cover
};

constexpr uint32_t BUFFER_INITIAL_SIZE = 4096;

// Starts an empty buffer with a new 4096-byte storage.
void buffer_init(Buffer *b);

// Wipes every byte the storage ever held and releases it.
void buffer_free(Buffer *b);

// Forgets every byte (both offsets to 0); the storage is kept and not wiped.
void buffer_clear(Buffer *b);

// Address of n writable bytes at the write end, now counted as written. Compacts or
// grows the storage (at least doubling it) as needed; the address is valid until the
// next append.
unsigned char *buffer_append_space(Buffer *b, uint32_t n);

// Copies n bytes to the write end.
void buffer_append(Buffer *b, const void *data, uint32_t n);

// Number of unread bytes.
uint32_t buffer_len(const Buffer *b);

// Address of the first unread byte.
unsigned char *buffer_ptr(const Buffer *b);

// Copies n unread bytes to dst and consumes them; 1 on success, 0 (nothing consumed)
// when fewer than n bytes are unread.
int buffer_get(Buffer *b, void *dst, uint32_t n);

// Drops n unread bytes; more than are unread is an internal error (fatal).
void buffer_consume(Buffer *b, uint32_t n);

// Forgets every byte after overwriting the ones that were ever written; the storage is kept.
void buffer_wipe_clear(Buffer *b);
