// Reading Timestamp replies off the raw socket, and min_round_ms.
#include "measure.h"

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace
{

// An IPv4 header of ihl words (first byte 0x4N), then a Timestamp reply
// with identifier bytes 01 02, sequence bytes 03 04, originate 0x0a0b0c0d,
// receive 0x80000001, transmit 7, then `pad` bytes.
std::vector<uint8_t> datagram(int ihl, size_t pad)
{
    std::vector<uint8_t> d(static_cast<size_t>(ihl) * 4, 0);
    d[0] = static_cast<uint8_t>(0x40 | ihl);
    const uint8_t icmp[] = {14, 0, 0xaa, 0xbb, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0x80, 0, 0, 1, 0, 0, 0, 7};
    d.insert(d.end(), icmp, icmp + sizeof icmp);
    d.insert(d.end(), pad, 0);
    return d;
}

struct parse_case {
    int ihl;
    size_t pad;
    int cut;  // bytes taken off the end
    int ok;
};

const parse_case PARSE_CASES[] = {
    {5, 0, 0, 1},    // 40 bytes: the smallest usable reply
    {5, 20, 0, 1},   // a reply echoing the request's padding
    {15, 0, 0, 1},   // a header with options
    {5, 0, 1, 0},    // 39 bytes
    {15, 0, 1, 0},   // fields cut short behind a long header
    {15, 0, 40, 0},  // long header, 40 bytes in all: the fields are not there
    {4, 4, 0, 0},    // a header length below the minimum
};

TEST(Measure, ParseTimestampReply)
{
    for (const parse_case &c : PARSE_CASES) {
        std::vector<uint8_t> d = datagram(c.ihl, c.pad);
        d.resize(d.size() - static_cast<size_t>(c.cut));
        timestamp_reply r{};
        EXPECT_EQ(c.ok, parse_timestamp_reply(d.data(), d.size(), &r))
            << "ihl " << c.ihl << " pad " << c.pad << " cut " << c.cut;
        if (!c.ok)
            continue;
        EXPECT_EQ(14, r.type);
        const uint8_t ident[] = {1, 2}, seq[] = {3, 4};
        EXPECT_EQ(0, std::memcmp(&r.ident, ident, 2));
        EXPECT_EQ(0, std::memcmp(&r.seq, seq, 2));
        EXPECT_EQ(0x0a0b0c0du, r.originate);
        EXPECT_EQ(0x80000001u, r.receive);
        EXPECT_EQ(7u, r.transmit);
    }
}

TEST(Measure, MinRoundIsOneClockTick)
{
    EXPECT_EQ(999 / sysconf(_SC_CLK_TCK), min_round_ms());
}

}  // namespace
