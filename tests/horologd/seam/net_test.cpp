// The network seam on real loopback sockets: what the fakes of the other
// unit tests stand in for. Datagrams go out and come back whole, a receive
// ends at its deadline, and a passed deadline still takes what is waiting.
#include "net.h"

#include "clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
int loopback_socket(sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        return -1;
    socklen_t len = sizeof *bound;
    // Port 0 in the bind lets the system choose, so the real port has to be read back before the
    // other socket can send to it.
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

// The time of day plus ms milliseconds.
timeval in_ms(long ms)
{
    timeval t;
    clock_now(&t);
    t.tv_usec += ms * 1000;
    // Carries whole seconds before the next line cuts them off: 980000 us plus 50 ms is 1030000,
    // which becomes one second more and 30000 us.
    t.tv_sec += t.tv_usec / 1000000;
    t.tv_usec %= 1000000;
    return t;
}

class NetSeam : public ::testing::Test
{
  protected:
    // They start at -1 because TearDown also runs when an assertion in SetUp fails.
    int a = -1, b = -1;
    sockaddr_in a_addr{}, b_addr{};

    void SetUp() override
    {
        a = loopback_socket(&a_addr);
        b = loopback_socket(&b_addr);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    void TearDown() override
    {
        net_close(a);
        net_close(b);
    }
};

TEST_F(NetSeam, ADatagramArrivesWholeWithItsSender)
{
    const uint8_t out[76] = {1, 2, 3, 4, 5};
    ASSERT_EQ(0, net_send(a, out, sizeof out, &b_addr));
    // Larger than the datagram, so a result of 76 is the length sent and not the size of the
    // buffer.
    uint8_t in[100];
    sockaddr_in from{};
    timeval deadline = in_ms(1000);
    ASSERT_EQ(76, net_receive(b, &deadline, in, sizeof in, &from));
    EXPECT_EQ(0, std::memcmp(out, in, sizeof out));
    EXPECT_EQ(a_addr.sin_port, from.sin_port);
    EXPECT_EQ(a_addr.sin_addr.s_addr, from.sin_addr.s_addr);
}

TEST_F(NetSeam, ALongerDatagramIsCutToTheBuffer)
{
    const uint8_t out[200] = {9};
    ASSERT_EQ(0, net_send(a, out, sizeof out, &b_addr));
    uint8_t in[76];
    sockaddr_in from{};
    timeval deadline = in_ms(1000);
    // The result is the number of bytes stored, not the 200 that were sent.
    EXPECT_EQ(76, net_receive(b, &deadline, in, sizeof in, &from));
    EXPECT_EQ(9, in[0]);
}

TEST_F(NetSeam, NothingWaitingEndsAtTheDeadline)
{
    uint8_t in[76];
    sockaddr_in from{};
    timeval start, end;
    clock_now(&start);
    // Made after start is read, so the measured wait covers the full 50 ms; the check allows one
    // millisecond less.
    timeval deadline = in_ms(50);
    EXPECT_EQ(NET_TIMEOUT, net_receive(b, &deadline, in, sizeof in, &from));
    clock_now(&end);
    // The microsecond part may be negative: from 1.980000 to 2.030000 it is 1000 - 950 = 50 ms.
    long waited_ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_usec - start.tv_usec) / 1000;
    EXPECT_GE(waited_ms, 49);
}

TEST_F(NetSeam, APassedDeadlineStillTakesWhatIsWaiting)
{
    const uint8_t out[4] = {7};
    ASSERT_EQ(0, net_send(a, out, sizeof out, &b_addr));
    // Gives the datagram time to be queued, as the receive below has no waiting time left.
    usleep(10000);
    uint8_t in[76];
    sockaddr_in from{};
    timeval past = in_ms(-1000);
    EXPECT_EQ(4, net_receive(b, &past, in, sizeof in, &from));
    // The first call took the only datagram, so the same passed deadline now gives a timeout.
    EXPECT_EQ(NET_TIMEOUT, net_receive(b, &past, in, sizeof in, &from));
}

TEST_F(NetSeam, ASendToPortZeroFailsWithItsError)
{
    sockaddr_in nowhere = b_addr;
    nowhere.sin_port = 0;
    const uint8_t out[4] = {};
    // Cleared first, so that a nonzero value afterwards comes from the failed send.
    errno = 0;
    EXPECT_EQ(-1, net_send(a, out, sizeof out, &nowhere));
    EXPECT_NE(0, errno);
}

TEST(NetSeamSleep, SleepsUntilTheDeadline)
{
    timeval start, end;
    clock_now(&start);
    timeval deadline = in_ms(20);
    net_sleep_until(&deadline);
    clock_now(&end);
    long slept_us = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec);
    EXPECT_GE(slept_us, 19000);
}

}  // namespace
