// Time spans of -t as sshd_config writes them.
#include "duration.h"

#include <gtest/gtest.h>

// Runs parse_duration over texts whose parts add up, so 1m30s is 90 and a last number without a
// unit counts as seconds, while a zero total, signs, blanks, unknown units and sums above
// 4294967295 are refused.
TEST(Duration, FormsUsersKnowAndEverythingElseRefused)
{
    struct {
        const char *text;
        int ok;
        uint32_t seconds;
    } cases[] = {
        {"90", 1, 90},     {"1m30s", 1, 90},     {"2h", 1, 7200}, {"1d", 1, 86400},
        {"1w", 1, 604800}, {"1H2M3S", 1, 3723},  {"10s5", 1, 15}, {"4294967295", 1, 4294967295u},
        {"", 0, 0},        {"0", 0, 0},          {"0s", 0, 0},    {"m", 0, 0},
        {"5x", 0, 0},      {"-5", 0, 0},         {"+3", 0, 0},    {" 5", 0, 0},
        {"1 m", 0, 0},     {"4294967296", 0, 0}, {"8000w", 0, 0}, {"1mm", 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t got = 12345;
        EXPECT_EQ(parse_duration(c.text, &got), c.ok) << c.text;
        // A refusal must leave the caller's value alone, here 12345.
        EXPECT_EQ(got, c.ok ? c.seconds : 12345u) << c.text;
    }
}
