// Bounded reading and writing of wire bytes. A reader is a view of received
// bytes: every getter returns 1 and advances on success, or returns 0 and
// leaves the view where it was, so nothing is ever read past the bytes
// received. A writer fills a buffer of known size the same way.
#pragma once

#include <cstddef>
#include <cstdint>

// A view of bytes still to be read.
struct cursor {
    const uint8_t *p;  // next byte
    size_t len;        // bytes left
};

// A view of `len` bytes at `data`.
cursor cursor_of(const void *data, size_t len);

// Skips n bytes.
int cursor_skip(cursor *c, size_t n);

// One byte.
int cursor_u8(cursor *c, uint8_t *out);

// Two bytes, most significant first.
int cursor_u16(cursor *c, uint16_t *out);

// Four bytes, most significant first.
int cursor_u32(cursor *c, uint32_t *out);

// Two bytes as they lie in memory, for fields compared only with what this
// host wrote itself in its own byte order.
int cursor_raw16(cursor *c, uint16_t *out);

// Copies n bytes into out.
int cursor_bytes(cursor *c, void *out, size_t n);

// Takes the next n bytes as a view of their own.
int cursor_view(cursor *c, size_t n, cursor *child);

// 1 when every byte of the view was read.
int cursor_done(const cursor *c);

// A buffer being written.
struct writer {
    uint8_t *p;   // next byte to write
    size_t left;  // room left
};

// A writer over `size` bytes at `buf`.
writer writer_of(void *buf, size_t size);

// Each writes its value (u16/u32 most significant byte first, raw16 as it
// lies) and returns 1, or 0 without writing when the room is too small.
int writer_u8(writer *w, uint8_t v);
int writer_u16(writer *w, uint16_t v);
int writer_u32(writer *w, uint32_t v);
int writer_raw16(writer *w, uint16_t v);
int writer_bytes(writer *w, const void *data, size_t n);

// Writes n zero bytes.
int writer_zeros(writer *w, size_t n);
