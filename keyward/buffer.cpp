// The byte queue: geometric growth, in-place compaction, wiping on release.
#include "buffer.h"

#include <string.h>

#include "log.h"
#include "xmalloc.h"

// Empty buffer with fresh storage.
void buffer_init(Buffer *b)
{
    b->capacity = BUFFER_INITIAL_SIZE;
    b->storage = static_cast<unsigned char *>(xmalloc(b->capacity));
    b->read_offset = 0;
    b->write_offset = 0;
    b->high_water = 0;
}

// Overwrites every byte that was ever written before releasing the storage: the
// rest of the capacity never held data.
void buffer_free(Buffer *b)
{
    if (b->storage != nullptr) {
        explicit_bzero(b->storage, b->high_water);
        xfree(b->storage);
    }
    b->storage = nullptr;
    b->capacity = 0;
    b->read_offset = 0;
    b->write_offset = 0;
    b->high_water = 0;
}

// Empties the queue without touching the storage.
void buffer_clear(Buffer *b)
{
    b->read_offset = 0;
    b->write_offset = 0;
}

// Empties the queue and overwrites what it held, keeping the storage for reuse.
void buffer_wipe_clear(Buffer *b)
{
    explicit_bzero(b->storage, b->high_water);
    b->read_offset = 0;
    b->write_offset = 0;
    b->high_water = 0;
}

// Replaces the storage by a larger one holding the same bytes; the old one is wiped,
// since it may have held keys.
static void buffer_grow(Buffer *b, uint32_t new_capacity)
{
    unsigned char *fresh = static_cast<unsigned char *>(xmalloc(new_capacity));
    memcpy(fresh, b->storage, b->write_offset);
    explicit_bzero(b->storage, b->high_water);
    xfree(b->storage);
    b->storage = fresh;
    b->capacity = new_capacity;
    b->high_water = b->write_offset;
}

// Finds room for n bytes: reuse from offset 0 when empty, compact when the consumed
// front is over half the storage, else grow to at least twice the capacity, so that
// a long run of appends copies each byte only a bounded number of times.
unsigned char *buffer_append_space(Buffer *b, uint32_t n)
{
    if (b->read_offset == b->write_offset) {
        b->read_offset = 0;
        b->write_offset = 0;
    }
    for (;;) {
        if (static_cast<uint64_t>(b->write_offset) + n < b->capacity) {
            unsigned char *p = b->storage + b->write_offset;
            b->write_offset += n;
            if (b->write_offset > b->high_water)
                b->high_water = b->write_offset;
            return p;
        }
        if (b->read_offset > b->capacity / 2) {
            memmove(b->storage, b->storage + b->read_offset, b->write_offset - b->read_offset);
            b->write_offset -= b->read_offset;
            b->read_offset = 0;
            continue;
        }
        uint64_t wanted = static_cast<uint64_t>(b->capacity) * 2;
        uint64_t needed = static_cast<uint64_t>(b->write_offset) + n + 1;
        if (wanted < needed)
            wanted = needed;
        if (wanted > UINT32_MAX)
            fatal("buffer_append_space: len %u not supported", n);
        buffer_grow(b, static_cast<uint32_t>(wanted));
    }
}

// Copies data to the write end.
void buffer_append(Buffer *b, const void *data, uint32_t n)
{
    unsigned char *p = buffer_append_space(b, n);
    if (n > 0)
        memcpy(p, data, n);
}

// Count of unread bytes.
uint32_t buffer_len(const Buffer *b)
{
    return b->write_offset - b->read_offset;
}

// First unread byte.
unsigned char *buffer_ptr(const Buffer *b)
{
    return b->storage + b->read_offset;
}

// Takes n bytes off the front, only when all of them are there; a short buffer is the
// caller's to report (n may come from a client).
int buffer_get(Buffer *b, void *dst, uint32_t n)
{
    if (n > buffer_len(b))
        return 0;
    if (n > 0)
        memcpy(dst, b->storage + b->read_offset, n);
    b->read_offset += n;
    return 1;
}

// Drops n bytes off the front; callers never ask for more than there is.
void buffer_consume(Buffer *b, uint32_t n)
{
    if (n > buffer_len(b))
        fatal("buffer_consume: trying to get more bytes than in buffer");
    b->read_offset += n;
}
