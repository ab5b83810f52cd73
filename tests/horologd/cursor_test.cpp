// The bounded reader and writer: each getter on a good input and on the
// short inputs that matter, and that a failed getter never moves.
#include "cursor.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{

// The bytes all differ, so a value read from the wrong offset or in the wrong order cannot compare
// equal.
const uint8_t BYTES[] = {0x12, 0x34, 0x56, 0x78, 0x9a};

TEST(Cursor, GettersReadMostSignificantByteFirst)
{
    cursor c = cursor_of(BYTES, sizeof BYTES);
    uint8_t b;
    uint16_t w;
    ASSERT_EQ(1, cursor_u8(&c, &b));
    EXPECT_EQ(0x12, b);
    ASSERT_EQ(1, cursor_u16(&c, &w));
    EXPECT_EQ(0x3456, w);
    EXPECT_EQ(2u, c.len);
    c = cursor_of(BYTES, sizeof BYTES);
    uint32_t l;
    ASSERT_EQ(1, cursor_u32(&c, &l));
    EXPECT_EQ(0x12345678u, l);
    c = cursor_of(BYTES, sizeof BYTES);
    ASSERT_EQ(1, cursor_raw16(&c, &w));
    // The raw getter is compared as memory, not as a number: it must keep the bytes in wire order,
    // whatever the byte order of the host.
    EXPECT_EQ(0, std::memcmp(&w, BYTES, 2));
}

// The wrappers below give getters with different output types one signature, so that a single
// table can drive them.
struct short_case {
    size_t have;
    int (*get)(cursor *);
};

int get_u8(cursor *c)
{
    uint8_t v;
    return cursor_u8(c, &v);
}
int get_u16(cursor *c)
{
    uint16_t v;
    return cursor_u16(c, &v);
}
int get_u32(cursor *c)
{
    uint32_t v;
    return cursor_u32(c, &v);
}
int get_raw16(cursor *c)
{
    uint16_t v;
    return cursor_raw16(c, &v);
}
int get_bytes3(cursor *c)
{
    uint8_t v[3];
    return cursor_bytes(c, v, 3);
}
int get_view4(cursor *c)
{
    cursor child;
    return cursor_view(c, 4, &child);
}
int skip5(cursor *c)
{
    return cursor_skip(c, 5);
}

TEST(Cursor, TooFewBytesFailWithoutMoving)
{
    // Each case offers one byte less than its getter needs, except the empty input for get_u16,
    // which is two short.
    const short_case cases[] = {
        {0, get_u8}, {1, get_u16}, {0, get_u16}, {3, get_u32}, {1, get_raw16}, {2, get_bytes3}, {3, get_view4}, {4, skip5},
    };
    for (const short_case &c : cases) {
        cursor v = cursor_of(BYTES, c.have);
        EXPECT_EQ(0, c.get(&v)) << c.have;
        // Pointer and length are both checked: a getter that took one byte before missing the
        // second would leave p at BYTES + 1.
        EXPECT_EQ(BYTES, v.p) << c.have;
        EXPECT_EQ(c.have, v.len) << c.have;
    }
}

TEST(Cursor, AViewIsBoundedToItsLength)
{
    cursor c = cursor_of(BYTES, sizeof BYTES);
    cursor child;
    ASSERT_EQ(1, cursor_view(&c, 2, &child));
    // The view takes its bytes from the parent at once, before the child is read: 5 - 2 = 3.
    EXPECT_EQ(3u, c.len);
    uint16_t w;
    ASSERT_EQ(1, cursor_u16(&child, &w));
    EXPECT_EQ(0x1234, w);
    EXPECT_EQ(1, cursor_done(&child));
    uint8_t b;
    // Three more bytes follow in the array, but the child must stop at its own end.
    EXPECT_EQ(0, cursor_u8(&child, &b));
    EXPECT_EQ(0, cursor_done(&c));
    ASSERT_EQ(1, cursor_skip(&c, 3));
    EXPECT_EQ(1, cursor_done(&c));
}

TEST(Writer, WritesInOrderAndRefusesToOverflow)
{
    uint8_t buf[9];
    // The filler is not zero, so the final comparison can tell zeros that were written from bytes
    // never touched.
    std::memset(buf, 0xee, sizeof buf);
    writer w = writer_of(buf, sizeof buf);
    ASSERT_EQ(1, writer_u8(&w, 0x01));
    ASSERT_EQ(1, writer_u16(&w, 0x0203));
    ASSERT_EQ(1, writer_u32(&w, 0x04050607));
    // 1 + 2 + 4 = 7 of the 9 bytes are used, and the refused write must not take the remaining
    // two.
    EXPECT_EQ(0, writer_u32(&w, 0x08090a0b));  // two bytes of room left
    EXPECT_EQ(2u, w.left);
    ASSERT_EQ(1, writer_zeros(&w, 2));
    EXPECT_EQ(0, writer_u8(&w, 0xff));
    const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 0, 0};
    EXPECT_EQ(0, std::memcmp(want, buf, sizeof want));
}

}  // namespace
