// ICMP Timestamp messages: checksum, parsing with bounds checks, replies.
#include "tsmsg.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// A request from 192.0.2.1 to 192.0.2.2, identifier 0x1234, sequence 7,
// originate 0x01020304, padded to 40 bytes as the time daemon sends it.
static std::vector<uint8_t> request_datagram()
{
    // 0x45 is version 4 with a header of 5 words, 20 bytes; the total of 60 adds the 40-byte
    // message. 0x40 sets only don't-fragment, which the parser's 0x3fff mask ignores. The header
    // checksum can stay 0 because ts_parse_ipv4 reads it without verifying it.
    std::vector<uint8_t> ip = {0x45, 0, 0, 60, 0, 1, 0x40, 0, 64, 1, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    std::vector<uint8_t> icmp(40, 0);
    icmp[0] = 13;
    icmp[4] = 0x12;
    icmp[5] = 0x34;
    icmp[7] = 7;
    icmp[8] = 1;
    icmp[9] = 2;
    icmp[10] = 3;
    icmp[11] = 4;
    // Taken while bytes 2 and 3 are still zero, and over the padding too, since ts_parse_icmp sums
    // the whole message.
    uint16_t sum = ts_checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return ip;
}

TEST(TsmsgTest, Checksum)
{
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2ddf0; folding the carry gives 0xddf2, whose complement is 0x220d.
    EXPECT_EQ(ts_checksum(words, sizeof words), 0x220d);
    const uint8_t odd[] = {0x01};
    // A lone byte counts as the high half of a word, 0x0100.
    EXPECT_EQ(ts_checksum(odd, 1), 0xfeff);
    EXPECT_EQ(ts_checksum(nullptr, 0), 0xffff);
}

TEST(TsmsgTest, ParsesAPaddedRequest)
{
    std::vector<uint8_t> d = request_datagram();
    ts_message m;
    uint32_t src, dst;
    ASSERT_EQ(ts_parse_ipv4(d.data(), d.size(), &m, &src, &dst), 1);
    EXPECT_EQ(m.type, ICMP_TIMESTAMP);
    EXPECT_EQ(m.ident, 0x1234);
    EXPECT_EQ(m.seq, 7);
    EXPECT_EQ(m.originate, 0x01020304u);
    EXPECT_EQ(src, 0xc0000201u);
    EXPECT_EQ(dst, 0xc0000202u);
}

TEST(TsmsgTest, RefusesMalformedDatagrams)
{
    struct Case {
        const char *what;
        // Index into the whole datagram, so 20 is the ICMP type and 21 its code.
        size_t at;
        uint8_t value;
        size_t cut;  // bytes to drop from the end
    };
    const Case cases[] = {
        {"IPv6 version", 0, 0x65, 0},
        {"header length below 20", 0, 0x44, 0},
        {"header longer than the datagram", 0, 0x4f, 36},
        {"not ICMP", 9, 17, 0},
        {"fragment offset", 6, 0x00, 0},
        {"total length past what came", 3, 61, 0},
        {"total length inside the header", 3, 19, 0},
        {"bad checksum", 30, 0x55, 0},
        {"code not 0", 21, 1, 0},
        {"echo request", 20, 8, 0},
        {"message shorter than 20 bytes", 3, 39, 0},
        {"datagram cut short", 0, 0x45, 30},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> d = request_datagram();
        d[c.at] = c.value;
        // Clearing byte 6 only removes the don't-fragment bit, which leaves a valid datagram; the
        // offset has to go into byte 7.
        if (c.at == 6 && c.value == 0)
            d[7] = 8;  // offset 8, a later fragment
        d.resize(d.size() - c.cut);
        ts_message m;
        uint32_t src, dst;
        EXPECT_EQ(ts_parse_ipv4(d.data(), d.size(), &m, &src, &dst), 0) << c.what;
    }
    // Below 20 bytes the header reads run out; from 20 to 39 the stated total of 60 exceeds the
    // length given.
    for (size_t n = 0; n < 40; n++) {
        std::vector<uint8_t> d = request_datagram();
        ts_message m;
        uint32_t src, dst;
        EXPECT_EQ(ts_parse_ipv4(d.data(), n, &m, &src, &dst), 0) << n;
    }
}

TEST(TsmsgTest, ReplyEchoesTheRequest)
{
    std::vector<uint8_t> d = request_datagram();
    ts_message req, back;
    uint32_t src, dst;
    ASSERT_EQ(ts_parse_ipv4(d.data(), d.size(), &req, &src, &dst), 1);
    ts_message rep = ts_reply(&req, 86399999, 5);
    uint8_t out[TS_MSG_LEN];
    ASSERT_EQ(ts_encode(&rep, out, sizeof out), TS_MSG_LEN);
    const uint8_t head[] = {14, 0};
    EXPECT_EQ(memcmp(out, head, 2), 0);
    EXPECT_EQ(memcmp(out + 4, d.data() + 24, 8), 0);  // identifier, sequence, originate as sent
    // 86399999, the last millisecond of a day, is 0x05265bff.
    const uint8_t stamps[] = {0x05, 0x26, 0x5b, 0xff, 0, 0, 0, 5};
    EXPECT_EQ(memcmp(out + 12, stamps, 8), 0);
    // Parsing the encoded bytes also proves their checksum, as a nonzero sum is refused.
    ASSERT_EQ(ts_parse_icmp(out, sizeof out, &back), 1);
    EXPECT_EQ(back.type, ICMP_TIMESTAMP_REPLY);
    EXPECT_EQ(back.receive, 86399999u);
    EXPECT_EQ(ts_encode(&rep, out, TS_MSG_LEN - 1), 0u);
}
