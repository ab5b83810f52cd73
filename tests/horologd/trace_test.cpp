// Trace lines of packets.
#include "trace.h"

#include "packet.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Renders one packet with trace_message into a string.
std::string trace_line(const tsp_packet &m, const char *peer_addr)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, peer_addr, &peer.sin_addr);
    // trace_file is a global, so the caller's stream is put back once the line is rendered.
    FILE *saved = trace_file;
    char *buf = nullptr;
    size_t len = 0;
    trace_file = open_memstream(&buf, &len);
    trace_message(&m, &peer);
    // The close has to come before buf and len are read: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller, who frees it.
    std::fclose(trace_file);
    trace_file = saved;
    std::string s(buf, len);
    std::free(buf);
    return s;
}

tsp_packet packet(int type, int version, uint16_t seq, const char *name)
{
    tsp_packet m;
    // Fields a test does not set are zero. The name is copied unchecked, so it must fit the field
    // with its terminator.
    std::memset(&m, 0, sizeof m);
    m.type = static_cast<uint8_t>(type);
    m.version = static_cast<uint8_t>(version);
    m.seq = seq;
    std::strcpy(m.name, name);
    return m;
}

TEST(Trace, PlainTypes)
{
    // The sequence number is padded to 6 columns and the address to 15, each followed by a space.
    EXPECT_EQ("ACK 1 42     192.0.2.7       alpha\n", trace_line(packet(TSP_ACK, 1, 42, "alpha"), "192.0.2.7"));
    EXPECT_EQ("MASTERREQ 0 57920  10.0.0.1        b\n", trace_line(packet(TSP_MASTERREQ, 0, 57920, "b"), "10.0.0.1"));
}

TEST(Trace, Loop)
{
    tsp_packet m = packet(TSP_LOOP, 1, 7, "gamma");
    m.hops = -3;
    EXPECT_EQ("LOOP 1 7      #-3 192.0.2.1       gamma\n", trace_line(m, "192.0.2.1"));
}

TEST(Trace, AdjtimeShowsTheSignedPair)
{
    tsp_packet m = packet(TSP_ADJTIME, 1, 9, "m");
    m.time.tv_sec = -1;
    m.time.tv_usec = 5;
    EXPECT_EQ("ADJTIME 1 9      (-1,5) 192.0.2.1       m   \n", trace_line(m, "192.0.2.1"));
}

TEST(Trace, TimeTypesShowTheCalendarTime)
{
    const int types[] = {TSP_SETTIME, TSP_SETDATE, TSP_SETDATEREQ};
    for (int type : types) {
        tsp_packet m = packet(type, 1, 3, "m");
        m.time.tv_sec = 1000000000;
        time_t t = m.time.tv_sec;
        char cal[32];
        ctime_r(&t, cal);
        // The expected text comes from ctime_r too, so it follows the local time zone. Skipping
        // the weekday and taking 15 characters leaves month, day and time: "Sep  9 01:46:40" in
        // UTC.
        std::string expected =
            std::string(tsp_type_name(type)) + " 1 3      " + std::string(cal + 4, 15) + " 192.0.2.1       m\n";
        EXPECT_EQ(expected, trace_line(m, "192.0.2.1"));
    }
}

TEST(Trace, UnknownTypeShowsItsNumber)
{
    EXPECT_EQ("25 1 1      192.0.2.1       x\n", trace_line(packet(25, 1, 1, "x"), "192.0.2.1"));
    EXPECT_EQ("200 1 1      192.0.2.1       x\n", trace_line(packet(200, 1, 1, "x"), "192.0.2.1"));
}

TEST(Trace, UnterminatedNameStopsAtTheField)
{
    tsp_packet m = packet(TSP_ACK, 1, 1, "");
    // Fills the field to its last byte with no terminator, so the output must stop at
    // TSP_NAME_SIZE characters.
    std::memset(m.name, 'n', sizeof m.name);
    std::string line = trace_line(m, "192.0.2.1");
    EXPECT_EQ("ACK 1 1      192.0.2.1       " + std::string(TSP_NAME_SIZE, 'n') + "\n", line);
}

TEST(Trace, NowStringIsTheCalendarText)
{
    const char *s = now_string();
    // Must hold before s[24] is read; the newline is the last of the 25 characters.
    ASSERT_EQ(25u, std::strlen(s));
    EXPECT_EQ('\n', s[24]);
}

}  // namespace
