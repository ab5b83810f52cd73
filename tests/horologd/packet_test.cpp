// The TSP codec: wire bytes of every kind of packet, the zero padding of
// short datagrams, the name rules, and the type names.
#include "packet.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// The wire bytes 0..11 of a packet carrying the name "h".
struct codec_case {
    // One table serves both the encoder and the decoder test, so the two directions are held to
    // the same bytes.
    int type;
    uint16_t seq;
    int32_t sec, usec;  // time types
    int8_t hops;        // LOOP
    // Type, version, sequence number in two bytes, then two words of four bytes, all with the high
    // byte first. The name follows at byte 12.
    uint8_t wire[12];
};

// Negative seconds go out in two's complement, so -1 is four bytes of 0xff, and 999999 is
// 0x000f423f. A LOOP packet has its hop count in byte 4 alone, with bytes 5 to 11 zero. Type 30
// shows that a number is passed through as it stands.
const codec_case CODEC_CASES[] = {
    {TSP_SETTIME, 0x0102, 1, 2, 0, {5, 1, 0x01, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
    {TSP_ADJTIME, 0x0a0b, -1, 5, 0, {1, 1, 0x0a, 0x0b, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 5}},
    {TSP_SETDATE, 0xfffe, 0x11223344, 0x55, 0, {22, 1, 0xff, 0xfe, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0x55}},
    {TSP_SETDATEREQ, 1, 0x7fffffff, 999999, 0, {23, 1, 0, 1, 0x7f, 0xff, 0xff, 0xff, 0, 0x0f, 0x42, 0x3f}},
    {TSP_LOOP, 0x0304, 0, 0, 10, {24, 1, 3, 4, 10, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_LOOP, 7, 0, 0, -1, {24, 1, 0, 7, 0xff, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_ACK, 0x8000, 0, 0, 0, {2, 1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {TSP_MASTERUP, 0, 0, 0, 0, {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {30, 9, 0, 0, 0, {30, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Builds in memory the packet that a case describes. The decoder test compares it byte for byte
// with the decoded one.
tsp_packet packet_of(const codec_case &c)
{
    tsp_packet m;
    // Clears padding and the tail of the name too, since the comparison by memcmp covers the
    // complete struct.
    std::memset(&m, 0, sizeof m);
    m.type = static_cast<uint8_t>(c.type);
    m.version = TSP_VERSION;
    m.seq = c.seq;
    // Only the field that belongs to the type is filled in. Types without a time have zeros in the
    // table, so the other branch suits them as well.
    if (c.type == TSP_LOOP) {
        m.hops = c.hops;
    } else {
        m.time.tv_sec = c.sec;
        m.time.tv_usec = c.usec;
    }
    std::strcpy(m.name, "h");
    return m;
}

TEST(Packet, EncodesEachTypeAsTheWireHasIt)
{
    for (const codec_case &c : CODEC_CASES) {
        tsp_packet m = packet_of(c);
        uint8_t wire[TSP_PACKET_SIZE];
        // A filler other than zero exposes any byte that the encoder leaves unwritten.
        std::memset(wire, 0xee, sizeof wire);
        tsp_encode(&m, wire);
        EXPECT_EQ(0, std::memcmp(wire, c.wire, sizeof c.wire)) << "type " << c.type;
        EXPECT_EQ('h', wire[12]) << "type " << c.type;
        for (size_t i = 13; i < TSP_PACKET_SIZE; i++)
            ASSERT_EQ(0, wire[i]) << "type " << c.type << " byte " << i;
    }
}

TEST(Packet, DecodesEachTypeIntoHostOrder)
{
    for (const codec_case &c : CODEC_CASES) {
        uint8_t wire[TSP_PACKET_SIZE] = {};
        std::memcpy(wire, c.wire, sizeof c.wire);
        wire[12] = 'h';
        // Left uninitialised on purpose of the comparison below: the decoder has to set every byte
        // of the struct, not just the fields the type uses.
        tsp_packet m;
        ASSERT_EQ(1, tsp_decode(wire, sizeof wire, &m)) << "type " << c.type;
        tsp_packet want = packet_of(c);
        EXPECT_EQ(0, std::memcmp(&want, &m, sizeof m)) << "type " << c.type;
    }
}

TEST(Packet, OtherTypesCarryNoTimeWords)
{
    // Bytes 4..11 of a type without a time are not read, and never written.
    uint8_t wire[TSP_PACKET_SIZE] = {TSP_QUIT, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 'q'};
    tsp_packet m;
    ASSERT_EQ(1, tsp_decode(wire, sizeof wire, &m));
    EXPECT_EQ(0, m.time.tv_sec);
    EXPECT_EQ(0, m.time.tv_usec);
    // A time set in memory must not leak into a QUIT packet, and as out starts uninitialised the
    // encoder has to write the zeros itself.
    m.time.tv_sec = 77;
    uint8_t out[TSP_PACKET_SIZE];
    tsp_encode(&m, out);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(0, std::memcmp(out + 4, zeros, sizeof zeros));
}

struct short_case {
    // The number of bytes handed to the decoder. Those after it count as zero even though the
    // array holds more.
    size_t length;
    int decoded;  // 0: the name is empty
    const char *name;
};

TEST(Packet, ShortDatagramsReadAsZeroPadded)
{
    // SETTIME seq 0x0102 time (0x01020304, 5) name "pq".
    const uint8_t full[TSP_PACKET_SIZE] = {5, 1, 1, 2, 1, 2, 3, 4, 0, 0, 0, 5, 'p', 'q'};
    const short_case cases[] = {
        {0, 0, ""}, {1, 0, ""}, {4, 0, ""}, {11, 0, ""}, {12, 0, ""}, {13, 1, "p"}, {14, 1, "pq"}, {76, 1, "pq"},
    };
    for (const short_case &c : cases) {
        tsp_packet m;
        // The filler shows that the fields are set even when the decoder returns 0, because the
        // checks below run for those lengths too.
        std::memset(&m, 0x55, sizeof m);
        EXPECT_EQ(c.decoded, tsp_decode(full, c.length, &m)) << c.length;
        EXPECT_STREQ(c.name, m.name) << c.length;
        // Each field shows its value once its last byte has arrived. At length 11 the microseconds
        // lack byte 11, the one holding the 5, and so read as 0.
        EXPECT_EQ(c.length >= 1 ? 5 : 0, m.type) << c.length;
        EXPECT_EQ(c.length >= 4 ? 0x0102 : 0, m.seq) << c.length;
        EXPECT_EQ(c.length >= 8 ? 0x01020304 : 0, m.time.tv_sec) << c.length;
        EXPECT_EQ(c.length >= 12 ? 5 : 0, m.time.tv_usec) << c.length;
    }
}

TEST(Packet, BytesBeyondThePacketAreIgnored)
{
    uint8_t big[200];
    // This also fills the version byte, yet the decoder returns 1: refusing newer versions is left
    // to read_packet.
    std::memset(big, 'x', sizeof big);
    big[0] = TSP_MASTERUP;
    tsp_packet m;
    ASSERT_EQ(1, tsp_decode(big, sizeof big, &m));
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'x'), m.name);
}

TEST(Packet, TheNameEndsAtItsFirstNulAndWithinTheField)
{
    uint8_t wire[TSP_PACKET_SIZE] = {TSP_SLAVEUP, 1, 0, 1};
    // Fills the field to its last byte with no NUL, so the decoder must cut the name to make room
    // for one.
    std::memset(wire + 12, 'n', TSP_NAME_SIZE);
    tsp_packet m;
    ASSERT_EQ(1, tsp_decode(wire, sizeof wire, &m));
    EXPECT_EQ(std::string(TSP_NAME_SIZE - 1, 'n'), m.name);
    wire[12 + 3] = '\0';  // "nnn", then bytes that are no part of the name
    ASSERT_EQ(1, tsp_decode(wire, sizeof wire, &m));
    EXPECT_STREQ("nnn", m.name);
    // Bytes after the first NUL are cleared, so they cannot make two packets with the same name
    // differ in memory.
    for (size_t i = 4; i < TSP_NAME_SIZE; i++)
        ASSERT_EQ('\0', m.name[i]) << i;
    wire[12] = '\0';  // empty: names no host
    EXPECT_EQ(0, tsp_decode(wire, sizeof wire, &m));
}

TEST(Packet, TheEncoderCutsTheNameTo63Characters)
{
    tsp_packet m;
    std::memset(&m, 0, sizeof m);
    m.type = TSP_MASTERUP;
    std::memset(m.name, 'L', sizeof m.name);  // unterminated in memory
    uint8_t wire[TSP_PACKET_SIZE];
    tsp_encode(&m, wire);
    EXPECT_EQ(std::string(63, 'L'), std::string(reinterpret_cast<char *>(wire + 12), 63));
    // The last byte of the field stays NUL on the wire, even for a name that had no end in memory.
    EXPECT_EQ(0, wire[TSP_PACKET_SIZE - 1]);
}

TEST(Packet, CopyNameIsBoundedTerminatedAndPadded)
{
    char field[TSP_NAME_SIZE];
    // The filler makes a missing terminator or missing padding visible.
    std::memset(field, 'z', sizeof field);
    std::string longname(70, 'x');
    copy_name(field, longname.c_str());
    EXPECT_EQ(std::string(field), std::string(TSP_NAME_SIZE - 1, 'x'));
    copy_name(field, "alpha");
    EXPECT_STREQ(field, "alpha");
    // The field held 63 characters of the longer name before, so the copy must clear the tail and
    // not just add one NUL.
    for (size_t i = 5; i < TSP_NAME_SIZE; i++)
        ASSERT_EQ('\0', field[i]) << i;
}

TEST(Packet, TypeNames)
{
    EXPECT_STREQ("ANY", tsp_type_name(TSP_ANY));
    EXPECT_STREQ("MASTERACK", tsp_type_name(TSP_MASTERACK));
    EXPECT_STREQ("SETDATEREQ", tsp_type_name(TSP_SETDATEREQ));
    EXPECT_STREQ("LOOP", tsp_type_name(TSP_LOOP));
    // 25 is one past LOOP, and a type without a name is given as its decimal number.
    EXPECT_STREQ("25", tsp_type_name(25));
    EXPECT_STREQ("255", tsp_type_name(255));
}

}  // namespace

TEST(Packet, ATimeWithMicrosecondsOutOfRangeMakesThePacketInvalid)
{
    struct Case {
        uint8_t type;
        uint32_t usec;
        int decoded;
    };
    // The valid range is 0 to 999999. A word of 0xffffffff reads as -1 in a signed field and is
    // refused as well. ACK and LOOP carry no time, so the same bytes do not matter there.
    const Case cases[] = {
        {TSP_SETTIME, 0, 1},          {TSP_SETTIME, 999999, 1},     {TSP_SETTIME, 1000000, 0},
        {TSP_ADJTIME, 0x7fffffff, 0}, {TSP_ADJTIME, 0xffffffff, 0}, {TSP_SETDATE, 1000000, 0},
        {TSP_SETDATEREQ, 2000000, 0}, {TSP_ACK, 0x7fffffff, 1},     {TSP_LOOP, 0xffffffff, 1},
    };
    for (const Case &c : cases) {
        uint8_t wire[TSP_PACKET_SIZE] = {c.type, 1, 0, 1, 0, 0, 0, 1};
        // The word goes in high byte first: 1000000 is 0x000f4240 and becomes 00, 0f, 42, 40.
        wire[8] = static_cast<uint8_t>(c.usec >> 24);
        wire[9] = static_cast<uint8_t>(c.usec >> 16);
        wire[10] = static_cast<uint8_t>(c.usec >> 8);
        wire[11] = static_cast<uint8_t>(c.usec);
        // Six bytes include the NUL. The name must not be empty, since that alone would make the
        // decoder return 0.
        std::memcpy(wire + 12, "alpha", 6);
        tsp_packet m;
        // The braces turn the uint8_t into an int, which would otherwise print as a character.
        EXPECT_EQ(c.decoded, tsp_decode(wire, sizeof wire, &m)) << "type " << int{c.type} << " usec " << c.usec;
    }
}
