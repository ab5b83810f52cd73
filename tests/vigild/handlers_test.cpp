// The address test that guards every monitor file name.
#include <gtest/gtest.h>

#include "handlers.h"

namespace
{

TEST(DottedQuad, Table)
{
    struct c {
        const char *s;
        bool ok;
    };
    const c cases[] = {
        {"10.0.0.5", true},    {"192.0.2.20", true},  {"127.1", true},       {"10.0.0.5 x", false},
        {"10.0.0.5\t", false}, {" 10.0.0.5", false},  {"server1", false},    {"", false},
        {"../state", false},   {"10.0.0.5/x", false}, {"10.0.0.256", false}, {"1.2.3.4.5", false},
    };
    for (const c &t : cases)
        EXPECT_EQ(is_dotted_quad(t.s), t.ok) << t.s;
}

}  // namespace
