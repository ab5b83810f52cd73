// The Internet checksum.
#include "cksum.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

struct cksum_case {
    std::vector<uint8_t> data;
    uint16_t sum;
};

const cksum_case CKSUM_CASES[] = {
    // The worked example of the checksum's definition: sum ddf2.
    {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
    {{}, 0xffff},
    {{0x00, 0x00}, 0xffff},
    {{0xff, 0xff}, 0x0000},
    {{0x01}, 0xfeff},
    // Carries folded back: ffff + ffff + 0002 = 2 0000 -> 0002 -> fffd.
    {{0xff, 0xff, 0xff, 0xff, 0x00, 0x02}, 0xfffd},
    // A Timestamp request with identifier 1, sequence 2, originate 3.
    {{13, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 0xf2f9},
};

TEST(Cksum, Cases)
{
    for (const cksum_case &c : CKSUM_CASES)
        EXPECT_EQ(c.sum, internet_checksum(c.data.data(), c.data.size())) << c.data.size() << " bytes";
}

TEST(Cksum, ChecksummedDataSumsToZero)
{
    std::vector<uint8_t> d = {13, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4};
    uint16_t s = internet_checksum(d.data(), d.size());
    d[2] = static_cast<uint8_t>(s >> 8);
    d[3] = static_cast<uint8_t>(s);
    EXPECT_EQ(0, internet_checksum(d.data(), d.size()));
}

}  // namespace
