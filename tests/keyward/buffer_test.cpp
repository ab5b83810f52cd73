// The byte queue: growth, compaction, offsets and wiping.
#include "buffer.h"

#include <gtest/gtest.h>

#include <string>

// Drives the byte queue by its calls and checks the fields behind them: unread bytes lie between
// read_offset and write_offset in one allocation. An append that does not fit either moves the
// unread bytes to the front or grows the storage, depending on how much has been consumed. The
// write end must stay below the capacity, so 4095 bytes fit in 4096 and one more doubles it. Each
// buffer is initialised before use and freed at the end.
TEST(Buffer, WriteEndStaysBelowCapacity)
{
    Buffer b;
    buffer_init(&b);
    EXPECT_EQ(b.capacity, 4096u);
    std::string data(4095, 'x');
    buffer_append(&b, data.data(), 4095);
    EXPECT_EQ(b.capacity, 4096u);
    buffer_append(&b, "y", 1);  // would reach the last byte: doubles
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(buffer_len(&b), 4096u);
    EXPECT_EQ(buffer_ptr(&b)[4095], 'y');
    buffer_free(&b);
}

TEST(Buffer, EmptiedBufferRestartsAtZero)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, "abcdef", 6);
    char out[6];
    ASSERT_EQ(buffer_get(&b, out, 6), 1);
    buffer_append(&b, "gh", 2);
    // Without the restart the two new bytes would sit at offsets 6 to 8, and a queue emptied again
    // and again would creep towards its capacity.
    EXPECT_EQ(b.read_offset, 0u);
    EXPECT_EQ(b.write_offset, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer_ptr(&b)), 2), "gh");
    buffer_free(&b);
}

TEST(Buffer, CompactsWhenConsumedFrontExceedsHalf)
{
    Buffer b;
    buffer_init(&b);
    std::string data(3000, 'a');
    data[2500] = 'Z';
    buffer_append(&b, data.data(), 3000);
    buffer_consume(&b, 2500);  // front 2500 > 4096 / 2
    // 3000 + 2000 would pass 4096, but moving the 500 unread bytes to the front leaves an end of
    // 2500, so no growth is needed.
    buffer_append(&b, std::string(2000, 'b').data(), 2000);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.read_offset, 0u);
    EXPECT_EQ(buffer_len(&b), 2500u);
    EXPECT_EQ(buffer_ptr(&b)[0], 'Z');
    buffer_free(&b);
}

TEST(Buffer, GrowsWhenFrontIsSmall)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, std::string(3000, 'a').data(), 3000);
    buffer_consume(&b, 1000);  // 1000 <= 2048: no compaction
    buffer_append(&b, std::string(2000, 'b').data(), 2000);
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(b.read_offset, 1000u);
    EXPECT_EQ(buffer_len(&b), 4000u);
    // An append larger than the doubled size takes exactly what it needs.
    buffer_append(&b, std::string(20000, 'c').data(), 20000);
    // The write end was 5000, and doubling to 16384 would not hold 20000 more. The extra 1 keeps
    // the end below the capacity.
    EXPECT_EQ(b.capacity, 5000u + 20000u + 1u);
    buffer_free(&b);
}

TEST(Buffer, ManyAppendsCopyLittle)
{
    // Geometric growth: a megabyte appended in small pieces grows the storage about
    // eight times, not once per 32 KiB.
    Buffer b;
    buffer_init(&b);
    int grows = 0;
    uint32_t cap = b.capacity;
    std::string piece(1020, 'p');
    for (int i = 0; i < 1024; i++) {
        buffer_append(&b, piece.data(), static_cast<uint32_t>(piece.size()));
        if (b.capacity != cap) {
            grows++;
            cap = b.capacity;
        }
    }
    // 4096 doubled eight times is 1048576, just above the 1044480 bytes appended.
    EXPECT_LE(grows, 9);
    EXPECT_EQ(buffer_len(&b), 1024u * 1020u);
    buffer_free(&b);
}

TEST(Buffer, WipeClearOverwritesWhatWasWritten)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, "secret", 6);
    // Consuming leaves the bytes in storage, so the wipe has to cover what was written and not
    // just what is unread.
    buffer_consume(&b, 6);
    unsigned char *storage = b.storage;
    buffer_wipe_clear(&b);
    EXPECT_EQ(buffer_len(&b), 0u);
    EXPECT_EQ(b.storage, storage);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), 6), std::string(6, '\0'));
    EXPECT_EQ(b.high_water, 0u);
    buffer_free(&b);
}

TEST(Buffer, GetConsumesOnlyWhatIsThere)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, "abc", 3);
    char out[4];
    EXPECT_EQ(buffer_get(&b, out, 4), 0);
    EXPECT_EQ(buffer_len(&b), 3u);
    EXPECT_EQ(buffer_get(&b, out, 3), 1);
    EXPECT_EQ(buffer_len(&b), 0u);
    buffer_clear(&b);
    EXPECT_EQ(b.write_offset, 0u);
    buffer_free(&b);
    EXPECT_EQ(b.storage, nullptr);
}

TEST(BufferDeathTest, ConsumingTooMuchIsFatal)
{
    Buffer b;
    buffer_init(&b);
    // The exit happens in a child process, so the buffer here is untouched and still has to be
    // freed.
    EXPECT_EXIT(buffer_consume(&b, 1), testing::ExitedWithCode(255),
                "buffer_consume: trying to get more bytes than in buffer");
    buffer_free(&b);
}
