// ICMP Timestamp requests and replies, and measurements against scripted
// hosts on the fake network.
#include "measure.h"

#include "cksum.h"
#include "fakes.h"
#include "icmp.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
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

TEST(Measure, TimestampRequestBytes)
{
    uint8_t req[ICMP_REQUEST_SIZE];
    uint16_t ident, seq;
    const uint8_t ident_bytes[] = {0x12, 0x34}, seq_bytes[] = {0x56, 0x78};
    std::memcpy(&ident, ident_bytes, 2);
    std::memcpy(&seq, seq_bytes, 2);
    icmp_timestamp_request(ident, seq, 0x01020304, req);
    std::vector<uint8_t> want(ICMP_REQUEST_SIZE, 0);
    const uint8_t head[] = {13, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4};
    std::memcpy(want.data(), head, sizeof head);
    uint16_t ck = internet_checksum(want.data(), want.size());
    want[2] = static_cast<uint8_t>(ck >> 8);
    want[3] = static_cast<uint8_t>(ck);
    EXPECT_EQ(want, std::vector<uint8_t>(req, req + sizeof req));
    // A message with its own checksum in place sums to zero.
    EXPECT_EQ(0, internet_checksum(req, sizeof req));
}

// A host on the fake network that answers Timestamp requests: `offset_ms`
// ahead of this host's clock, its replies arriving 2 ms after each request
// and sent from `reply_from`.
struct timestamp_host {
    sockaddr_in reply_from{};
    uint32_t offset_ms = 250;
    // When set, the receive and transmit timestamps every reply carries.
    int fixed = 0;
    uint32_t fixed_receive = 0, fixed_transmit = 0;

    void start()
    {
        fake_on_send = [this](const fake_datagram &d) { answer(d); };
    }
    void answer(const fake_datagram &d)
    {
        if (d.fd != fake_icmp_fd || d.bytes.size() != ICMP_REQUEST_SIZE)
            return;
        uint32_t originate = static_cast<uint32_t>(d.bytes[8]) << 24 | static_cast<uint32_t>(d.bytes[9]) << 16 |
                             static_cast<uint32_t>(d.bytes[10]) << 8 | d.bytes[11];
        uint32_t his = originate + 1 + offset_ms;
        std::vector<uint8_t> reply(20, 0);
        reply[0] = 0x45;
        reply.insert(reply.end(), d.bytes.begin(), d.bytes.end());
        reply[20] = ICMP_TIMESTAMP_REPLY;
        uint32_t receive = fixed ? fixed_receive : his, transmit = fixed ? fixed_transmit : his;
        for (int i = 0; i < 4; i++) {
            reply[32 + i] = static_cast<uint8_t>(receive >> (24 - 8 * i));
            reply[36 + i] = static_cast<uint8_t>(transmit >> (24 - 8 * i));
        }
        fake_deliver(fake_icmp_fd, &reply_from, reply.data(), reply.size(), 0.002);
    }
};

sockaddr_in address(const char *text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

class MeasureOnFakes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_reset();
        tracing = 0;
    }
    void TearDown() override
    {
        close_raw_icmp_socket();
    }
};

TEST_F(MeasureOnFakes, AnExactReplyGivesTheDifference)
{
    timestamp_host h;
    h.reply_from = address("192.0.2.5");
    h.start();
    sockaddr_in dest = address("192.0.2.5");
    int32_t delta = 0;
    EXPECT_EQ(MEASURE_GOOD, measure(3000, 100, "peer", &dest, &delta));
    EXPECT_EQ(250, delta);
}

TEST_F(MeasureOnFakes, RepliesFromAnotherAddressDoNotCount)
{
    timestamp_host h;
    h.reply_from = address("192.0.2.66");
    h.start();
    sockaddr_in dest = address("192.0.2.5");
    int32_t delta = 0;
    timeval start = fake_now;
    EXPECT_EQ(HOST_DOWN, measure(1000, 100, "peer", &dest, &delta));
    EXPECT_EQ(HOST_DOWN, delta);
    EXPECT_NEAR(1.0, fake_seconds_since(&start), 1e-6);
    ASSERT_FALSE(fake_log_lines.empty());
    EXPECT_EQ(std::to_string(LOG_ERR) + " measure: peer did not respond", fake_log_lines.back());
}

TEST_F(MeasureOnFakes, AStreamOfOtherDatagramsEndsTheMeasurementOnTime)
{
    // Something floods the raw socket with a datagram every millisecond for
    // ten seconds; the host itself never answers.
    sockaddr_in dest = address("192.0.2.5");
    sockaddr_in flooder = address("192.0.2.99");
    int32_t delta = 0;
    uint8_t junk[40] = {0x45};
    // Opening the socket first, so that the flood can be addressed to it.
    close_raw_icmp_socket();
    timeval start = fake_now;
    fake_on_send = [&](const fake_datagram &d) {
        if (d.fd == fake_icmp_fd && fake_inbox.empty()) {
            for (int i = 1; i <= 10000; i++)
                fake_deliver(fake_icmp_fd, &flooder, junk, sizeof junk, i / 1000.0);
        }
    };
    EXPECT_EQ(HOST_DOWN, measure(500, 100, "peer", &dest, &delta));
    EXPECT_NEAR(0.5, fake_seconds_since(&start), 0.0015);
    fake_inbox.clear();
}

}  // namespace

// A reply whose receive or transmit timestamp is no time of day in
// milliseconds (86400000 or more, or the high bit set) makes the
// measurement fail, whatever the other field says: never a delta.
TEST_F(MeasureOnFakes, ATimestampOutsideTheDayFailsTheMeasurement)
{
    struct Case {
        uint32_t receive, transmit;
        int result;
    };
    const Case cases[] = {
        {0x7fffffff, 0x7fffffff, MEASURE_NONSTD_TIME}, {86400000, 1000, MEASURE_NONSTD_TIME},
        {1000, 86400000, MEASURE_NONSTD_TIME},         {0x80000000, 1000, MEASURE_NONSTD_TIME},
        {1000, 0x80001000, MEASURE_NONSTD_TIME},       {0xffffffff, 0xffffffff, MEASURE_NONSTD_TIME},
    };
    for (const Case &c : cases) {
        fake_reset();
        timestamp_host h;
        h.reply_from = address("192.0.2.5");
        h.fixed = 1;
        h.fixed_receive = c.receive;
        h.fixed_transmit = c.transmit;
        h.start();
        sockaddr_in dest = address("192.0.2.5");
        int32_t delta = 0;
        EXPECT_EQ(c.result, measure(3000, 100, "peer", &dest, &delta)) << c.receive << " " << c.transmit;
        EXPECT_EQ(HOST_DOWN, delta) << c.receive << " " << c.transmit;
    }
}
