// Bounded reading and writing of wire bytes.
#include "cursor.h"

#include <cstring>

cursor cursor_of(const void *data, size_t len)
{
    // Borrows the bytes without copying them, so data must outlive the cursor and every view taken
    // from it.
    return cursor{static_cast<const uint8_t *>(data), len};
}

int cursor_skip(cursor *c, size_t n)
{
    // Tested before subtracting, because len is unsigned and would wrap to a huge remainder.
    if (c->len < n)
        return 0;
    c->p += n;
    c->len -= n;
    return 1;
}

int cursor_u8(cursor *c, uint8_t *out)
{
    if (c->len < 1)
        return 0;
    *out = c->p[0];
    return cursor_skip(c, 1);
}

int cursor_u16(cursor *c, uint16_t *out)
{
    if (c->len < 2)
        return 0;
    *out = static_cast<uint16_t>(c->p[0] << 8 | c->p[1]);
    return cursor_skip(c, 2);
}

int cursor_u32(cursor *c, uint32_t *out)
{
    if (c->len < 4)
        return 0;
    *out = static_cast<uint32_t>(c->p[0]) << 24 | static_cast<uint32_t>(c->p[1]) << 16 |
           static_cast<uint32_t>(c->p[2]) << 8 | c->p[3];
    return cursor_skip(c, 4);
}

int cursor_raw16(cursor *c, uint16_t *out)
{
    return cursor_bytes(c, out, 2);
}

int cursor_bytes(cursor *c, void *out, size_t n)
{
    if (c->len < n)
        return 0;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0)
        std::memcpy(out, c->p, n);
    return cursor_skip(c, n);
}

int cursor_view(cursor *c, size_t n, cursor *child)
{
    // The parent moves past all n bytes however many the child goes on to read: with 12 left and n
    // of 4, the child holds 4 and the parent keeps 8. The child must be a different object from c,
    // or the skip would empty it.
    if (c->len < n)
        return 0;
    *child = cursor{c->p, n};
    return cursor_skip(c, n);
}

int cursor_done(const cursor *c)
{
    return c->len == 0;
}

writer writer_of(void *buf, size_t size)
{
    return writer{static_cast<uint8_t *>(buf), size};
}

int writer_bytes(writer *w, const void *data, size_t n)
{
    // A refused write changes nothing, but fields written by earlier calls stay in the buffer.
    if (w->left < n)
        return 0;
    if (n != 0)
        std::memcpy(w->p, data, n);
    w->p += n;
    w->left -= n;
    return 1;
}

int writer_u8(writer *w, uint8_t v)
{
    return writer_bytes(w, &v, 1);
}

int writer_u16(writer *w, uint16_t v)
{
    // Shifting fixes the byte order whatever the host's own: 0x1234 is written as 0x12, 0x34.
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return writer_bytes(w, b, 2);
}

int writer_u32(writer *w, uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    return writer_bytes(w, b, 4);
}

int writer_raw16(writer *w, uint16_t v)
{
    // Copied in host order, so cursor_raw16 on the same host reads the same value back.
    return writer_bytes(w, &v, 2);
}

int writer_zeros(writer *w, size_t n)
{
    if (w->left < n)
        return 0;
    std::memset(w->p, 0, n);
    w->p += n;
    w->left -= n;
    return 1;
}
