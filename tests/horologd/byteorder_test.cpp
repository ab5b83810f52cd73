// Byte order of TSP packets.
#include "byteorder.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{

// The wire bytes 2..11 of a packet after to_net_order.
struct order_case {
    int type;
    uint16_t seq;
    int32_t sec, usec;
    // Two bytes of seq, then four each of sec and usec, most significant first.
    uint8_t wire[10];
};

// The values show each byte's place: -1 goes out as four 0xff bytes, and 999999, which is
// 0x0f423f, as 00 0f 42 3f.
const order_case ORDER_CASES[] = {
    {TSP_SETTIME, 0x0102, 1, 2, {0x01, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
    {TSP_ADJTIME, 0x0a0b, -1, 5, {0x0a, 0x0b, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 5}},
    {TSP_SETDATE, 0xfffe, 0x11223344, 0x55, {0xff, 0xfe, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0x55}},
    {TSP_SETDATEREQ, 0x0001, 0x7fffffff, 999999, {0x00, 0x01, 0x7f, 0xff, 0xff, 0xff, 0, 0x0f, 0x42, 0x3f}},
};

TEST(Byteorder, TimeTypesSwapSeqAndBothTimeWords)
{
    for (const order_case &c : ORDER_CASES) {
        tsp_packet m;
        std::memset(&m, 0, sizeof m);
        m.type = static_cast<uint8_t>(c.type);
        m.seq = c.seq;
        m.time.tv_sec = c.sec;
        m.time.tv_usec = c.usec;
        to_net_order(&m);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&m);
        // Skips type and version, single bytes that have no order.
        EXPECT_EQ(0, std::memcmp(b + 2, c.wire, sizeof c.wire)) << "type " << c.type;
        to_host_order(&m);
        EXPECT_EQ(c.seq, m.seq);
        EXPECT_EQ(c.sec, m.time.tv_sec);
        EXPECT_EQ(c.usec, m.time.tv_usec);
    }
}

TEST(Byteorder, OtherTypesLeaveBytesFourToElevenAlone)
{
    const int types[] = {TSP_ACK, TSP_LOOP, TSP_MASTERREQ, TSP_QUIT, 0, 30};
    for (int type : types) {
        tsp_packet m;
        std::memset(&m, 0, sizeof m);
        m.type = static_cast<uint8_t>(type);
        m.seq = 0x0304;
        uint8_t *b = reinterpret_cast<uint8_t *>(&m);
        // Distinct values 4 to 11, since a swap among equal bytes would go unnoticed.
        for (int i = 4; i < 12; i++)
            b[i] = static_cast<uint8_t>(i);
        if (type == TSP_LOOP)
            m.hops = 10;
        // Taken after hops is set, so the comparisons below cover that too.
        tsp_packet before = m;
        to_net_order(&m);
        // Seq is swapped for these types as well: 0x0304 must lie as 03 04 on any host.
        EXPECT_EQ(0x03, b[2]);
        EXPECT_EQ(0x04, b[3]);
        EXPECT_EQ(0, std::memcmp(b + 4, reinterpret_cast<uint8_t *>(&before) + 4, 8)) << "type " << type;
        to_host_order(&m);
        EXPECT_EQ(0, std::memcmp(&m, &before, sizeof m));
    }
}

// The conversion is its own inverse: on a little-endian host seq 0x1234 becomes 0x3412 and then
// 0x1234 again, while on a big-endian one neither call changes it.
TEST(Byteorder, TwiceIsIdentity)
{
    tsp_packet m;
    std::memset(&m, 0, sizeof m);
    m.type = TSP_ADJTIME;
    m.seq = 0x1234;
    m.time.tv_sec = 77;
    m.time.tv_usec = 88;
    tsp_packet before = m;
    to_net_order(&m);
    to_net_order(&m);
    EXPECT_EQ(0, std::memcmp(&m, &before, sizeof m));
}

TEST(Byteorder, TypeNames)
{
    EXPECT_STREQ("ANY", tsp_type_name(TSP_ANY));
    EXPECT_STREQ("SETDATEREQ", tsp_type_name(TSP_SETDATEREQ));
    EXPECT_STREQ("LOOP", tsp_type_name(TSP_LOOP));
    // A type without a name comes back as its decimal number, up to 255, the largest the packet's
    // type byte holds.
    EXPECT_STREQ("25", tsp_type_name(25));
    EXPECT_STREQ("255", tsp_type_name(255));
}

}  // namespace
