// Field codecs: the encodings written out byte by byte, and the decoders' failures.
#include "bufaux.h"

#include <gtest/gtest.h>

#include <string>

#include "xmalloc.h"

// The unread bytes of a buffer.
static std::string contents(const Buffer *b)
{
    return std::string(reinterpret_cast<char *>(buffer_ptr(b)), buffer_len(b));
}

// A buffer holding the given bytes.
static void load(Buffer *b, const std::string &bytes)
{
    // Starts the buffer afresh, so a buffer that already holds storage has to go through
    // buffer_free before it is loaded again.
    buffer_init(b);
    buffer_append(b, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

static BIGNUM *number(const char *hex)
{
    // BN_hex2bn allocates the number only because n starts as null. The caller frees it with
    // BN_free; a leading minus sign gives a negative number.
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, hex);
    return n;
}

// Writes each number in both forms, then decodes the expected bytes back. The first form is a
// 16-bit count of bits and then the magnitude: hex 1234 has 13 bits, hence 00 0d. The mpint is a
// 32-bit count of bytes and then two's complement, so 80 needs a zero byte in front to stay
// positive and its count becomes 2. Zero has no magnitude bytes in either form.
TEST(Bufaux, NumberEncodings)
{
    struct {
        const char *hex;
        std::string bignum1, mpint;
    } cases[] = {
        {"1234", std::string("\x00\x0d\x12\x34", 4), std::string("\x00\x00\x00\x02\x12\x34", 6)},
        {"80", std::string("\x00\x08\x80", 3), std::string("\x00\x00\x00\x02\x00\x80", 6)},
        {"7F", std::string("\x00\x07\x7f", 3), std::string("\x00\x00\x00\x01\x7f", 5)},
        {"0", std::string("\x00\x00", 2), std::string("\x00\x00\x00\x00", 4)},
        {"FF00", std::string("\x00\x10\xff\x00", 4), std::string("\x00\x00\x00\x03\x00\xff\x00", 7)},
    };
    for (const auto &c : cases) {
        BIGNUM *n = number(c.hex);
        Buffer b;
        buffer_init(&b);
        buffer_put_bignum(&b, n);
        EXPECT_EQ(contents(&b), c.bignum1) << c.hex;
        buffer_clear(&b);
        buffer_put_bignum2(&b, n);
        EXPECT_EQ(contents(&b), c.mpint) << c.hex;
        buffer_free(&b);

        BIGNUM *got = BN_new();
        load(&b, c.bignum1);
        EXPECT_EQ(buffer_get_bignum(&b, got), 1);
        EXPECT_EQ(BN_cmp(got, n), 0) << c.hex;
        EXPECT_EQ(buffer_len(&b), 0u);
        buffer_free(&b);
        load(&b, c.mpint);
        EXPECT_EQ(buffer_get_bignum2(&b, got), 1);
        EXPECT_EQ(BN_cmp(got, n), 0) << c.hex;
        buffer_free(&b);
        BN_free(got);
        BN_free(n);
    }
}

// As strict two's complement a lone 80 byte would be -128; the decoder takes the bytes as a plain
// magnitude and gives 128.
TEST(Bufaux, MpintWithTopBitIsReadAsPositive)
{
    Buffer b;
    load(&b, std::string("\x00\x00\x00\x01\x80", 5));
    BIGNUM *n = BN_new();
    ASSERT_EQ(buffer_get_bignum2(&b, n), 1);
    EXPECT_EQ(BN_get_word(n), 128u);
    EXPECT_FALSE(BN_is_negative(n));
    BN_free(n);
    buffer_free(&b);
}

// The encoder does keep the sign: -1 becomes the single byte ff. Since the decoder reads
// magnitudes, a negative number does not survive a round trip.
TEST(Bufaux, NegativeMpintIsTwosComplement)
{
    BIGNUM *n = number("-1");
    Buffer b;
    buffer_init(&b);
    buffer_put_bignum2(&b, n);
    EXPECT_EQ(contents(&b), std::string("\x00\x00\x00\x01\xff", 5));
    BN_free(n);
    buffer_free(&b);
}

TEST(Bufaux, IntCharString)
{
    Buffer b;
    buffer_init(&b);
    buffer_put_int(&b, 0x01020304);
    buffer_put_char(&b, 0xfe);
    buffer_put_cstring(&b, "ssh-rsa");
    buffer_put_string(&b, "a\0b", 3);
    // The explicit length, 4 + 1 + 4 + 7 + 4 + 3 = 23, is needed because the text holds zero
    // bytes. The literal is split before the last a because a hex escape swallows every hex digit
    // that follows it, and a is one.
    EXPECT_EQ(contents(&b), std::string("\x01\x02\x03\x04\xfe\x00\x00\x00\x07ssh-rsa\x00\x00\x00\x03"
                                        "a\0b",
                                        23));
    uint32_t v;
    unsigned int c;
    ASSERT_EQ(buffer_get_int(&b, &v), 1);
    EXPECT_EQ(v, 0x01020304u);
    ASSERT_EQ(buffer_get_char(&b, &c), 1);
    EXPECT_EQ(c, 0xfeu);
    uint32_t len;
    // The reads must follow the order of the writes, as nothing in the bytes tells a field's type.
    // The returned copy belongs to the caller.
    char *s = buffer_get_string(&b, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(s, "ssh-rsa");
    xfree(s);
    s = buffer_get_string(&b, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(s[3], '\0');  // terminated after its bytes
    EXPECT_STREQ(s, "a");   // and an embedded zero byte cuts it as a text
    xfree(s);
    EXPECT_EQ(buffer_len(&b), 0u);
    buffer_free(&b);
}

TEST(Bufaux, StringLengthLimit)
{
    std::string body(262145, 'q');
    // The limit is 256 * 1024 = 262144 bytes and is inclusive. The writer accepts both sizes; it
    // is the reader that refuses the larger one.
    for (uint32_t n : {262144u, 262145u}) {
        Buffer b;
        buffer_init(&b);
        buffer_put_string(&b, body.data(), n);
        uint32_t len = 0;
        char *s = buffer_get_string(&b, &len);
        if (n == 262144u) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(len, n);
            xfree(s);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(buffer_len(&b), n + 4);  // nothing consumed
        }
        buffer_free(&b);
    }
}

// A decoder has to know that its whole field is present before it moves the read position, or a
// failed read would lose the length already taken. For example, the bit count 0x11 is 17 bits,
// which need 3 bytes where only 2 follow, and the count itself must still be unread afterwards.
TEST(Bufaux, TruncatedFieldsFailWithoutConsuming)
{
    struct {
        const char *what;
        std::string bytes;
        int (*get)(Buffer *);
    } cases[] = {
        {"int", std::string("\x00\x01\x02", 3),
         [](Buffer *b) {
             uint32_t v;
             return buffer_get_int(b, &v);
         }},
        {"char", std::string(),
         [](Buffer *b) {
             unsigned int v;
             return buffer_get_char(b, &v);
         }},
        {"string length", std::string("\x00\x00", 2),
         [](Buffer *b) {
             char *s = buffer_get_string(b, nullptr);
             // Frees the string before answering 1, so that a decoder that wrongly succeeds is
             // reported without a leak.
             return s ? (xfree(s), 1) : 0;
         }},
        {"string body",
         std::string("\x00\x00\x00\x05"
                     "abcd",
                     8),
         [](Buffer *b) {
             char *s = buffer_get_string(b, nullptr);
             return s ? (xfree(s), 1) : 0;
         }},
        {"bignum1 bits", std::string("\x00", 1),
         [](Buffer *b) {
             BIGNUM *n = BN_new();
             int r = buffer_get_bignum(b, n);
             BN_free(n);
             return r;
         }},
        {"bignum1 magnitude", std::string("\x00\x11\x01\x02", 4),
         [](Buffer *b) {
             BIGNUM *n = BN_new();
             int r = buffer_get_bignum(b, n);
             BN_free(n);
             return r;
         }},
        {"mpint", std::string("\x00\x00\x00\x02\x01", 5),
         [](Buffer *b) {
             BIGNUM *n = BN_new();
             int r = buffer_get_bignum2(b, n);
             BN_free(n);
             return r;
         }},
    };
    for (const auto &c : cases) {
        Buffer b;
        load(&b, c.bytes);
        EXPECT_EQ(c.get(&b), 0) << c.what;
        EXPECT_EQ(buffer_len(&b), c.bytes.size()) << c.what;
        buffer_free(&b);
    }
}

TEST(Bufaux, ZeroBitBignum1ConsumesTwoBytes)
{
    Buffer b;
    load(&b, std::string("\x00\x00\x07", 3));
    BIGNUM *n = BN_new();
    // A nonzero start value shows that the decoder really stores zero instead of leaving the
    // number untouched. No magnitude follows a bit count of 0, so the 07 stays for the next field.
    BN_set_word(n, 5);
    ASSERT_EQ(buffer_get_bignum(&b, n), 1);
    EXPECT_TRUE(BN_is_zero(n));
    EXPECT_EQ(buffer_len(&b), 1u);
    BN_free(n);
    buffer_free(&b);
}
