// Decoding the constraints of a constrained add.
#include "constraint.h"

#include <gtest/gtest.h>

#include <string>

#include "testkeys.h"

// Hands raw constraint bytes to constraints_parse through a Buffer and compares the return value
// with ok. One table row is one run: codes are read in sequence, so with two lifetimes the second
// replaces the first, 5 then 7 giving 7. The decoded fields count just for accepted rows.
struct ConstraintCase {
    const char *name;
    std::string bytes;
    int ok;
    int has_lifetime;
    uint32_t lifetime;
    int confirm;
};

TEST(Constraints, Table)
{
    // Rows with zero bytes give std::string an explicit length, since a plain literal would end at
    // the first zero.
    const ConstraintCase cases[] = {
        {"none", "", 1, 0, 0, 0},
        {"lifetime", "\x01" + be32(60), 1, 1, 60, 0},
        {"confirm", "\x02", 1, 0, 0, 1},
        {"both", "\x02\x01" + be32(4294967295u), 1, 1, 4294967295u, 1},
        {"later lifetime wins", "\x01" + be32(5) + "\x01" + be32(7), 1, 1, 7, 0},
        {"lifetime cut short", std::string("\x01\x00\x00", 3), 0, 0, 0, 0},
        {"unknown code", "\x03", 0, 0, 0, 0},
        {"zero code", std::string("\x02\x00", 2), 0, 0, 0, 0},
        {"extension", "\xff" + wire_string("restrict-destination-v00@openssh.com") + wire_string(""), 0, 0, 0, 0},
        {"extension cut short", "\xff" + be32(100), 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Buffer b;
        buffer_init(&b);
        buffer_append(&b, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        Constraints out;
        EXPECT_EQ(constraints_parse(&b, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out.has_lifetime, c.has_lifetime) << c.name;
            EXPECT_EQ(out.lifetime, c.lifetime) << c.name;
            EXPECT_EQ(out.confirm, c.confirm) << c.name;
            // Accepted input must be used up to its last byte.
            EXPECT_EQ(buffer_len(&b), 0u) << c.name;
        }
        buffer_free(&b);
    }
}
