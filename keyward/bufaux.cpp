// Encoders and bounds-checked decoders of the agent protocol's field types.
#include "bufaux.h"

#include <string.h>

#include "log.h"
#include "xmalloc.h"

// Appends a 32-bit integer, most significant byte first.
void buffer_put_int(Buffer *b, uint32_t value)
{
    unsigned char p[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    buffer_append(b, p, 4);
}

// Most significant byte first.
uint32_t get_u32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The uint32 at the front, left in place.
int buffer_peek_int(const Buffer *b, uint32_t *value)
{
    if (buffer_len(b) < 4)
        return 0;
    *value = get_u32(buffer_ptr(b));
    return 1;
}

// Takes a 32-bit integer.
int buffer_get_int(Buffer *b, uint32_t *value)
{
    unsigned char p[4];
    if (!buffer_get(b, p, 4))
        return 0;
    *value = get_u32(p);
    return 1;
}

// Appends one byte.
void buffer_put_char(Buffer *b, unsigned int value)
{
    unsigned char c = static_cast<unsigned char>(value);
    buffer_append(b, &c, 1);
}

// Takes one byte.
int buffer_get_char(Buffer *b, unsigned int *value)
{
    unsigned char c;
    if (!buffer_get(b, &c, 1))
        return 0;
    *value = c;
    return 1;
}

// Appends a length-prefixed string.
void buffer_put_string(Buffer *b, const void *data, uint32_t n)
{
    buffer_put_int(b, n);
    buffer_append(b, data, n);
}

// Appends a text (without terminator) as a string.
void buffer_put_cstring(Buffer *b, const char *text)
{
    buffer_put_string(b, text, static_cast<uint32_t>(strlen(text)));
}

// Takes a string into a new terminated block; the length field is consumed only with
// its bytes. A malformed field is the caller's to report: nothing a client sent is logged.
char *buffer_get_string(Buffer *b, uint32_t *length)
{
    uint32_t n;
    if (!buffer_peek_int(b, &n) || n > BUFFER_MAX_STRING_LEN || n > buffer_len(b) - 4)
        return nullptr;
    buffer_consume(b, 4);
    char *block = static_cast<char *>(xmalloc(n + 1));
    buffer_get(b, block, n);
    block[n] = '\0';
    if (length != nullptr)
        *length = n;
    return block;
}

// Wipes and releases a decoded string block.
void buffer_free_string(char *block, uint32_t length)
{
    explicit_bzero(block, length);
    xfree(block);
}

// Writes a protocol 1 number: bit count, then (bits + 7) / 8 magnitude bytes.
void buffer_put_bignum(Buffer *b, const BIGNUM *number)
{
    int bits = BN_num_bits(number);
    int bin_size = (bits + 7) / 8;
    unsigned char head[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    if (bin_size == 0) {
        buffer_append(b, head, 2);
        return;
    }
    unsigned char *buf = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(bin_size)));
    int oi = BN_bn2bin(number, buf);
    if (oi != bin_size)
        fatal("buffer_put_bignum: BN_bn2bin() failed: oi %d != bin_size %d", oi, bin_size);
    buffer_append(b, head, 2);
    buffer_append(b, buf, static_cast<uint32_t>(bin_size));
    explicit_bzero(buf, static_cast<size_t>(bin_size));
    xfree(buf);
}

// Reads a protocol 1 number; fails (consuming nothing) when the magnitude is not all there.
int buffer_get_bignum(Buffer *b, BIGNUM *number)
{
    if (buffer_len(b) < 2) {
        error("buffer_get_bignum: input buffer too small");
        return 0;
    }
    const unsigned char *p = buffer_ptr(b);
    uint32_t bits = static_cast<uint32_t>(p[0]) * 256 + p[1];
    uint32_t bytes = (bits + 7) / 8;
    if (bytes > buffer_len(b) - 2) {
        error("buffer_get_bignum: input buffer too small");
        return 0;
    }
    if (BN_bin2bn(p + 2, static_cast<int>(bytes), number) == nullptr) {
        error("buffer_get_bignum: BN_bin2bn failed");
        return 0;
    }
    buffer_consume(b, 2 + bytes);
    return 1;
}

// Writes an mpint: two's complement, a leading zero byte only when the top bit is set.
void buffer_put_bignum2(Buffer *b, const BIGNUM *number)
{
    int bytes = (BN_num_bits(number) + 7) / 8;
    if (bytes == 0) {
        buffer_put_int(b, 0);
        return;
    }
    uint32_t size = static_cast<uint32_t>(bytes) + 1;
    unsigned char *buf = static_cast<unsigned char *>(xmalloc(size));
    buf[0] = 0x00;
    int oi = BN_bn2bin(number, buf + 1);
    if (oi != bytes)
        fatal("buffer_put_bignum: BN_bn2bin() failed: oi %d != bin_size %d", oi, bytes + 1);
    int hasnohigh = (buf[1] & 0x80) ? 0 : 1;
    if (BN_is_negative(number)) {
        log_info("negativ!");
        for (uint32_t i = 0; i < size; i++)
            buf[i] = static_cast<unsigned char>(~buf[i]);
        for (uint32_t i = size; i-- > 0;) {
            buf[i]++;
            if (buf[i] != 0)
                break;
        }
    }
    buffer_put_string(b, buf + hasnohigh, size - static_cast<uint32_t>(hasnohigh));
    explicit_bzero(buf, size);
    xfree(buf);
}

// Reads an mpint as an unsigned magnitude (a leading zero byte changes nothing).
int buffer_get_bignum2(Buffer *b, BIGNUM *number)
{
    uint32_t len;
    char *bin = buffer_get_string(b, &len);
    if (bin == nullptr)
        return 0;
    int ok = BN_bin2bn(reinterpret_cast<unsigned char *>(bin), static_cast<int>(len), number) != nullptr;
    if (!ok)
        error("buffer_get_bignum2: BN_bin2bn failed");
    buffer_free_string(bin, len);
    return ok;
}

// Reads count numbers with one getter, releasing those read so far when one fails.
static int get_numbers(Buffer *b, BIGNUM **numbers, int count, int (*get)(Buffer *, BIGNUM *))
{
    for (int i = 0; i < count; i++) {
        numbers[i] = BN_new();
        if (numbers[i] == nullptr || !get(b, numbers[i])) {
            for (int j = 0; j <= i; j++)
                BN_clear_free(numbers[j]);
            return 0;
        }
    }
    return 1;
}

int buffer_get_bignums(Buffer *b, BIGNUM **numbers, int count)
{
    return get_numbers(b, numbers, count, buffer_get_bignum);
}

int buffer_get_bignums2(Buffer *b, BIGNUM **numbers, int count)
{
    return get_numbers(b, numbers, count, buffer_get_bignum2);
}

void buffer_put_int64(Buffer *b, uint64_t value)
{
    buffer_put_int(b, static_cast<uint32_t>(value >> 32));
    buffer_put_int(b, static_cast<uint32_t>(value));
}

// Both halves must be there before either is consumed.
int buffer_get_int64(Buffer *b, uint64_t *value)
{
    if (buffer_len(b) < 8)
        return 0;
    uint32_t hi, lo;
    buffer_get_int(b, &hi);
    buffer_get_int(b, &lo);
    *value = static_cast<uint64_t>(hi) << 32 | lo;
    return 1;
}
