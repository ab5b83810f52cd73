// The NSM records on the wire: exact bytes, round trips and string bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nsm.h"
#include "wire_bytes.h"

namespace
{

// Encodes a record into bytes.
template <typename T> bytes encode(bool_t (*fn)(XDR *, T *), T *rec)
{
    static char buf[4096];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(fn(&x, rec));
    bytes out(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Decodes bytes into a zeroed record; false when decoding fails.
template <typename T> bool decode(bool_t (*fn)(XDR *, T *), const bytes &in, T *rec)
{
    memset(rec, 0, sizeof *rec);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(in.data())), static_cast<u_int>(in.size()),
                  XDR_DECODE);
    bool ok = fn(&x, rec);
    xdr_destroy(&x);
    return ok;
}

// Releases what a decoder allocated.
template <typename T> void release(bool_t (*fn)(XDR *, T *), T *rec)
{
    xdr_free(xdr_proc(fn), reinterpret_cast<char *>(rec));
}

const unsigned char PRIV[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(NsmXdr, MonEncodesPrivAsSixteenBytesWithoutLength)
{
    mon m;
    m.mon_id.mon_name = const_cast<char *>("10.0.0.5");
    m.mon_id.my_id.my_name = const_cast<char *>("lockd");
    m.mon_id.my_id.my_prog = 100021;
    m.mon_id.my_id.my_vers = 1;
    m.mon_id.my_id.my_proc = 16;
    memcpy(m.priv, PRIV, 16);
    bytes want = cat({be32(8),
                      {'1', '0', '.', '0', '.', '0', '.', '5'},
                      be32(5),
                      {'l', 'o', 'c', 'k', 'd', 0, 0, 0},
                      be32(100021),
                      be32(1),
                      be32(16),
                      bytes(PRIV, PRIV + 16)});
    EXPECT_EQ(encode(xdr_mon, &m), want);

    mon back;
    ASSERT_TRUE(decode(xdr_mon, want, &back));
    EXPECT_STREQ(back.mon_id.mon_name, "10.0.0.5");
    EXPECT_STREQ(back.mon_id.my_id.my_name, "lockd");
    EXPECT_EQ(back.mon_id.my_id.my_prog, 100021);
    EXPECT_EQ(back.mon_id.my_id.my_vers, 1);
    EXPECT_EQ(back.mon_id.my_id.my_proc, 16);
    EXPECT_EQ(memcmp(back.priv, PRIV, 16), 0);
    release(xdr_mon, &back);
    // One byte short of the private data fails.
    bytes cut(want.begin(), want.end() - 1);
    ASSERT_FALSE(decode(xdr_mon, cut, &back));
    release(xdr_mon, &back);
}

TEST(NsmXdr, StatusAndSmallRecords)
{
    status s;
    s.mon_name = const_cast<char *>("abc");
    s.state = -3;
    memcpy(s.priv, PRIV, 16);
    EXPECT_EQ(encode(xdr_status, &s), cat({be32(3), {'a', 'b', 'c', 0}, be32(0xfffffffd), bytes(PRIV, PRIV + 16)}));

    stat_chge c{const_cast<char *>("peer"), 7};
    EXPECT_EQ(encode(xdr_stat_chge, &c), cat({be32(4), {'p', 'e', 'e', 'r'}, be32(7)}));

    sm_stat_res r{STAT_FAIL, -1};
    EXPECT_EQ(encode(xdr_sm_stat_res, &r), cat({be32(1), be32(0xffffffff)}));
    sm_stat st{5};
    EXPECT_EQ(encode(xdr_sm_stat, &st), be32(5));

    sm_stat_res back;
    ASSERT_TRUE(decode(xdr_sm_stat_res, cat({be32(0), be32(9)}), &back));
    EXPECT_EQ(back.res_stat, STAT_SUCC);
    EXPECT_EQ(back.state, 9);
}

TEST(NsmXdr, MonIdAndMyIdRoundTrip)
{
    mon_id m;
    m.mon_name = const_cast<char *>("host");
    m.my_id = {const_cast<char *>("127.0.0.1"), 100021, 2, 24};
    bytes wire = encode(xdr_mon_id, &m);
    EXPECT_EQ(wire.size(), 4u + 4 + 4 + 12 + 12);
    mon_id back;
    ASSERT_TRUE(decode(xdr_mon_id, wire, &back));
    EXPECT_STREQ(back.mon_name, "host");
    EXPECT_STREQ(back.my_id.my_name, "127.0.0.1");
    EXPECT_EQ(back.my_id.my_vers, 2);
    EXPECT_EQ(back.my_id.my_proc, 24);
    release(xdr_mon_id, &back);
}

// A string field of n bytes, then whatever follows it in the record.
bytes string_of(size_t n)
{
    bytes out = be32(static_cast<uint32_t>(n));
    out.insert(out.end(), n, 'a');
    out.insert(out.end(), (4 - n % 4) % 4, 0);
    return out;
}

TEST(NsmXdr, StringsAreBoundedAt1024Bytes)
{
    struct bound_case {
        size_t length;
        bool decodes;
    };
    for (bound_case c : {bound_case{0, true}, {1024, true}, {1025, false}, {70000, false}}) {
        sm_name n;
        bool ok = decode(xdr_sm_name, string_of(c.length), &n);
        EXPECT_EQ(ok, c.decodes) << c.length;
        if (ok) {
            EXPECT_EQ(strlen(n.mon_name), c.length);
        }
        release(xdr_sm_name, &n);

        // The second string of a record is bounded as well.
        bytes wire = cat({string_of(4), string_of(c.length), be32(100021), be32(1), be32(16)});
        mon_id m;
        EXPECT_EQ(decode(xdr_mon_id, wire, &m), c.decodes) << c.length;
        release(xdr_mon_id, &m);
    }
    // Encoding refuses an over-long string too.
    std::string long_name(1025, 'x');
    sm_name n{long_name.data()};
    char buf[2048];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_FALSE(xdr_sm_name(&x, &n));
    xdr_destroy(&x);
}

TEST(NsmXdr, ShortMessagesFail)
{
    bytes full = cat({string_of(4), be32(7)});
    for (size_t cut = 0; cut < full.size(); cut++) {
        stat_chge c;
        EXPECT_FALSE(decode(xdr_stat_chge, bytes(full.begin(), full.begin() + cut), &c)) << cut;
        release(xdr_stat_chge, &c);
    }
}

}  // namespace
