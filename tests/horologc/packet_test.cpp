// The control program's packets, written and read with the daemon's codec:
// the bytes of each request it sends and the reading of the replies it
// gets, short, long and unterminated ones included.
#include "packet.h"
#include "reply.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct encode_case {
    std::uint8_t type;
    std::uint16_t seq;
    std::int32_t sec, usec;
    std::uint8_t head[12];  // bytes 0..11 as sent
};

// The time words go out for SETDATE only.
const encode_case ENCODE_CASES[] = {
    {TSP_MSITE, 0x1234, 5, 6, {19, 1, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_TRACEON, 1, 0, 0, {17, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_TRACEOFF, 0xfffe, 0, 0, {18, 1, 0xff, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_TEST, 7, 1, 1, {21, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_SETDATE, 0x0102, 0x5f5e1000, 999999, {22, 1, 1, 2, 0x5f, 0x5e, 0x10, 0x00, 0, 0x0f, 0x42, 0x3f}},
    {TSP_SETDATE, 3, -1, 0, {22, 1, 0, 3, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
};

TEST(Packet, EncodesEachRequest)
{
    for (const encode_case &c : ENCODE_CASES) {
        tsp_packet m{};
        m.type = c.type;
        m.version = TSP_VERSION;
        m.seq = c.seq;
        m.time.tv_sec = c.sec;
        m.time.tv_usec = c.usec;
        std::strcpy(m.name, "ctl");
        uint8_t out[TSP_PACKET_SIZE];
        std::memset(out, 0xee, sizeof out);
        tsp_encode(&m, out);
        EXPECT_EQ(0, std::memcmp(c.head, out, sizeof c.head)) << "type " << int{c.type};
        EXPECT_EQ(0, std::memcmp("ctl", out + 12, 4)) << "type " << int{c.type};
        for (std::size_t i = 16; i < TSP_PACKET_SIZE; i++)
            ASSERT_EQ(0, out[i]) << "type " << int{c.type} << " byte " << i;
    }
}

TEST(Packet, TheSentNameIsAlwaysTerminated)
{
    tsp_packet m{};
    m.type = TSP_MSITE;
    std::memset(m.name, 'n', sizeof m.name);
    uint8_t out[TSP_PACKET_SIZE];
    tsp_encode(&m, out);
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'n'), std::string(reinterpret_cast<char *>(out + 12)));
    EXPECT_EQ(0, out[TSP_PACKET_SIZE - 1]);
}

TEST(Packet, ReadsAReplyInHostOrder)
{
    // What the program reads of a reply: type, version, seq and name (a
    // DATEACK's time words carry nothing).
    const uint8_t reply[TSP_PACKET_SIZE] = {TSP_DATEACK, 1, 0xab, 0xcd, 0x80, 0,   0,   1,  0,
                                            0,           0, 2,    'a',  'l',  'p', 'h', 'a'};
    tsp_packet m;
    ASSERT_EQ(1, read_reply(reply, sizeof reply, &m));
    EXPECT_EQ(TSP_DATEACK, m.type);
    EXPECT_EQ(1, m.version);
    EXPECT_EQ(0xabcd, m.seq);
    EXPECT_STREQ("alpha", m.name);
}

struct length_case {
    std::size_t length;
    int read;
};

TEST(Packet, AReplyShorterThanAPacketIsNotRead)
{
    std::vector<uint8_t> reply(100, 0);
    reply[0] = TSP_ACK;
    reply[12] = 'm';
    const length_case cases[] = {{0, 0}, {1, 0}, {12, 0}, {75, 0}, {76, 1}, {100, 1}};
    for (const length_case &c : cases) {
        tsp_packet m;
        EXPECT_EQ(c.read, read_reply(reply.data(), c.length, &m)) << c.length;
        if (c.read) {
            EXPECT_STREQ("m", m.name) << c.length;
        }
    }
}

TEST(Packet, AnUnterminatedNameIsBoundedToTheField)
{
    std::vector<uint8_t> reply(TSP_PACKET_SIZE + 16, 'x');
    reply[0] = TSP_ACK;
    tsp_packet m;
    ASSERT_EQ(1, read_reply(reply.data(), reply.size(), &m));
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'x'), m.name);
}

}  // namespace
