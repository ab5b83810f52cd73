// The private key fields of add requests of both protocols: good keys of every type
// are taken, and every inconsistent or cut-short key is refused with nothing made,
// also when whole add requests go through the agent's request path.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "agent.h"
#include "identity.h"
#include "key.h"
#include "request.h"
#include "rsa.h"
#include "testkeys.h"
#include "xmalloc.h"

// A new key decoded from the fields by one of the decoders, or nullptr.
static Key *decode(const std::string &fields, Key *(*decoder)(Buffer *))
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, fields.data(), static_cast<uint32_t>(fields.size()));
    Key *k = decoder(&b);
    // The key outlives this buffer, so a decoder must not leave pointers into it.
    buffer_free(&b);
    return k;
}

// Decodes the fields with key_get_private2; true when a key came out (it is released).
// The key's public blob goes through the optional output.
static bool decodes2(const std::string &fields, std::string *blob = nullptr)
{
    Key *k = decode(fields, key_get_private2);
    if (k == nullptr)
        return false;
    if (blob != nullptr) {
        unsigned char *bytes = nullptr;
        uint32_t len = 0;
        key_to_blob(k, &bytes, &len);
        *blob = std::string(reinterpret_cast<char *>(bytes), len);
        xfree(bytes);
    }
    key_free(k);
    return true;
}

// The same for protocol 1 add fields, whose keys are of type KEYTYPE_RSA1.
static bool decodes1(const std::string &fields)
{
    Key *k = decode(fields, rsa1_get_private_key);
    if (k == nullptr)
        return false;
    EXPECT_EQ(k->type, KEYTYPE_RSA1);
    key_free(k);
    return true;
}

// An add body without its comment.
static std::string without_comment(const std::string &payload, const std::string &comment)
{
    // The comment ends the body as a 4-byte length and its text, so "c" takes off 5 bytes. The
    // payload must end in exactly this comment, or key fields would be cut instead.
    return payload.substr(0, payload.size() - 4 - comment.size());
}

// RSA numbers that pass every check of an added key (p and q need not be prime for
// that), with n of exactly pbits + qbits bits; made in milliseconds even at 16384 bits.
struct RsaNumbers {
    // Plain pointers: a copied struct shares its numbers with the first, so free_rsa may run on
    // one of them alone.
    BIGNUM *n, *e, *d, *iqmp, *p, *q;
};

// Draws random odd p and q until q has an inverse modulo p and e has one modulo the least common
// multiple of p - 1 and q - 1. The caller releases the numbers with free_rsa.
static RsaNumbers consistent_rsa(int pbits, int qbits)
{
    RsaNumbers r;
    BN_CTX *ctx = BN_CTX_new();
    r.e = BN_new();
    BN_set_word(r.e, 65537);
    BIGNUM *g = BN_new(), *pm1 = BN_new(), *qm1 = BN_new(), *lcm = BN_new();
    r.p = BN_new();
    r.q = BN_new();
    for (;;) {
        // Top two bits set, so that the product has all pbits + qbits bits; odd.
        BN_rand(r.p, pbits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
        BN_rand(r.q, qbits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
        BN_sub(pm1, r.p, BN_value_one());
        BN_sub(qm1, r.q, BN_value_one());
        BN_gcd(g, pm1, qm1, ctx);
        BN_mul(lcm, pm1, qm1, ctx);
        // The least common multiple is the product divided by the greatest common divisor: p = 5
        // and q = 3 would give 4 * 2 / 2 = 4.
        BN_div(lcm, nullptr, lcm, g, ctx);
        // Odd numbers that need not be prime may share a factor such as 3; q would then have no
        // inverse modulo p, and the iqmp below could not be made.
        BN_gcd(g, r.p, r.q, ctx);
        if (!BN_is_one(g))
            continue;
        // No inverse exists if e shares a factor with lcm; the result is then null, there is no d
        // to release, and a new pair is drawn.
        r.d = BN_mod_inverse(nullptr, r.e, lcm, ctx);
        if (r.d != nullptr)
            break;
    }
    r.iqmp = BN_mod_inverse(nullptr, r.q, r.p, ctx);
    r.n = BN_new();
    BN_mul(r.n, r.p, r.q, ctx);
    for (BIGNUM *b : {g, pm1, qm1, lcm})
        BN_free(b);
    BN_CTX_free(ctx);
    return r;
}

static void free_rsa(RsaNumbers *r)
{
    for (BIGNUM *b : {r->n, r->e, r->d, r->iqmp, r->p, r->q})
        BN_free(b);
}

static std::string rsa2_fields(const RsaNumbers &r)
{
    return wire_string("ssh-rsa") + mpint(r.n) + mpint(r.e) + mpint(r.d) + mpint(r.iqmp) + mpint(r.p) + mpint(r.q);
}

static std::string rsa1_fields(const RsaNumbers &r)
{
    // Differs from the protocol 2 fields in three ways: the bit count of n stands in place of the
    // name, the numbers carry bit counts, and q comes before p. Swapping the last two would pair
    // iqmp with the wrong factor.
    return be32(static_cast<uint32_t>(BN_num_bits(r.n))) + bignum1(r.n) + bignum1(r.e) + bignum1(r.d) +
           bignum1(r.iqmp) + bignum1(r.q) + bignum1(r.p);
}

// Every prefix of the fields shorter than all of them is refused.
static void expect_every_cut_refused(const std::string &fields, const char *what)
{
    for (size_t cut = 0; cut < fields.size(); cut++)
        EXPECT_FALSE(decodes2(fields.substr(0, cut))) << what << " cut at " << cut;
}

TEST(PrivateKey, GoodKeysOfEveryTypeAreTaken)
{
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    EVP_PKEY *dsa = test_pkey(TEST_DSA1024);
    Key *ecs[3] = {test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1),
                   test_generated_key(KEYTYPE_ECDSA, NID_secp384r1), test_generated_key(KEYTYPE_ECDSA, NID_secp521r1)};
    Key *ed = test_generated_key(KEYTYPE_ED25519, 0);
    std::string blob;
    EXPECT_TRUE(decodes2(without_comment(add_rsa2_payload(rsa, "c"), "c"), &blob));
    // The decoded key is compared through its public blob with one built from the source key, so a
    // key that was accepted but garbled would show.
    EXPECT_EQ(blob, rsa_blob(rsa));
    EXPECT_TRUE(decodes2(without_comment(add_rsa2_payload(rsa, "c", "rsa"), "c")));
    EXPECT_TRUE(decodes2(without_comment(add_dsa2_payload(dsa, "c"), "c"), &blob));
    EXPECT_EQ(blob, dsa_blob(dsa));
    for (Key *ec : ecs) {
        EXPECT_TRUE(decodes2(without_comment(add_ecdsa_payload(ec, "c"), "c"), &blob)) << key_algorithm_name(ec);
        EXPECT_EQ(blob, wire_string(key_algorithm_name(ec)) + wire_string(ecdsa_curve_name(ec->ecdsa_nid)) +
                            wire_string(ecdsa_point(ec)));
    }
    EXPECT_TRUE(decodes2(without_comment(add_ed25519_payload(ed, "c"), "c"), &blob));
    EXPECT_EQ(blob, wire_string("ssh-ed25519") + wire_string(ed25519_public(ed)));
    // Protocol 1 keys have no blob, so here acceptance and type are all that is checked.
    EXPECT_TRUE(decodes1(without_comment(add_rsa1_payload(rsa, "c"), "c")));
    for (Key *k : ecs)
        key_free(k);
    key_free(ed);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(dsa);
}

TEST(PrivateKey, FieldsCutShortAreRefused)
{
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    EVP_PKEY *dsa = test_pkey(TEST_DSA1024);
    Key *ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *ed = test_generated_key(KEYTYPE_ED25519, 0);
    expect_every_cut_refused(without_comment(add_rsa2_payload(rsa, "c"), "c"), "ssh-rsa");
    expect_every_cut_refused(without_comment(add_dsa2_payload(dsa, "c"), "c"), "ssh-dss");
    expect_every_cut_refused(without_comment(add_ecdsa_payload(ec, "c"), "c"), "ecdsa");
    expect_every_cut_refused(without_comment(add_ed25519_payload(ed, "c"), "c"), "ssh-ed25519");
    std::string p1 = without_comment(add_rsa1_payload(rsa, "c"), "c");
    for (size_t cut = 0; cut < p1.size(); cut++)
        EXPECT_FALSE(decodes1(p1.substr(0, cut))) << "rsa1 cut at " << cut;
    key_free(ec);
    key_free(ed);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(dsa);
}

TEST(PrivateKey, InconsistentEcdsaKeysAreRefused)
{
    Key *ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *other = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *ec384 = test_generated_key(KEYTYPE_ECDSA, NID_secp384r1);
    const std::string name = wire_string("ecdsa-sha2-nistp256");
    const std::string curve = wire_string("nistp256");
    std::string q = ecdsa_point(ec);
    std::string off_curve = point_off_curve(q);
    std::string compressed = point_compressed(q);
    BIGNUM *zero = BN_new();
    BIGNUM *order = BN_new();
    // A private number must lie between 1 and the order minus 1, so zero and the order itself are
    // the nearest values outside on either side.
    BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    // In the first row the curve, the point and d all belong to P-384 and just the name differs,
    // so checking the parts against each other without the name would miss it. "d of another key"
    // joins a good d and a good point that do not belong together. The point with "x" added has 66
    // bytes instead of 65.
    struct {
        const char *what;
        std::string fields;
    } cases[] = {
        {"curve of another name",
         name + wire_string("nistp384") + wire_string(ecdsa_point(ec384)) + ecdsa_private(ec384)},
        {"name of another curve", wire_string("ecdsa-sha2-nistp384") + curve + wire_string(q) + ecdsa_private(ec)},
        {"unknown curve", name + wire_string("nistp224") + wire_string(q) + ecdsa_private(ec)},
        {"point off the curve", name + curve + wire_string(off_curve) + ecdsa_private(ec)},
        {"compressed point", name + curve + wire_string(compressed) + ecdsa_private(ec)},
        {"point of the wrong length", name + curve + wire_string(q + "x") + ecdsa_private(ec)},
        {"d of another key", name + curve + wire_string(q) + ecdsa_private(other)},
        {"d zero", name + curve + wire_string(q) + mpint(zero)},
        {"d the group order", name + curve + wire_string(q) + mpint(order)},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(decodes2(c.fields)) << c.what;
    // The unchanged fields are accepted, so the refusals above come from the changes and not from
    // the way the fields are put together.
    EXPECT_TRUE(decodes2(name + curve + wire_string(q) + ecdsa_private(ec)));
    BN_free(zero);
    BN_free(order);
    for (Key *k : {ec, other, ec384})
        key_free(k);
}

TEST(PrivateKey, InconsistentEd25519KeysAreRefused)
{
    Key *ed = test_generated_key(KEYTYPE_ED25519, 0);
    Key *other = test_generated_key(KEYTYPE_ED25519, 0);
    const std::string name = wire_string("ssh-ed25519");
    // The private field of an added key is the 32-byte seed k joined with the 32-byte public key
    // A, 64 bytes in all, so A is sent twice.
    std::string a = ed25519_public(ed), k = ed25519_seed(ed);
    std::string a2 = ed25519_public(other), k2 = ed25519_seed(other);
    // The first row is caught by comparing A with its copy in k|A. In the next two both copies of
    // A agree, so that comparison passes, and the mismatch shows only when the public key is
    // computed again from the seed.
    struct {
        const char *what;
        std::string fields;
    } cases[] = {
        {"public half of k|A differs from A", name + wire_string(a) + wire_string(k + a2)},
        {"A of another key, k|A consistent", name + wire_string(a2) + wire_string(k + a2)},
        {"seed of another key", name + wire_string(a) + wire_string(k2 + a)},
        {"A of 31 bytes", name + wire_string(a.substr(1)) + wire_string(k + a.substr(1))},
        {"k|A of 63 bytes", name + wire_string(a) + wire_string(k.substr(1) + a)},
        {"k|A of 65 bytes", name + wire_string(a) + wire_string(k + a + "x")},
        {"seed alone", name + wire_string(a) + wire_string(k)},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(decodes2(c.fields)) << c.what;
    EXPECT_TRUE(decodes2(name + wire_string(a) + wire_string(k + a)));
    key_free(ed);
    key_free(other);
}

// Replaces one of the six RSA numbers of a consistent key by value.
static RsaNumbers with(const RsaNumbers &r, BIGNUM *RsaNumbers::*field, const BIGNUM *value)
{
    // The copy shares five numbers with r and the new one with the caller, so the result owns
    // nothing and must not go to free_rsa.
    RsaNumbers x = r;
    x.*field = const_cast<BIGNUM *>(value);
    return x;
}

TEST(PrivateKey, InconsistentRsaKeysAreRefusedInBothProtocols)
{
    RsaNumbers r = consistent_rsa(512, 512);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n_plus_2 = BN_dup(r.n), *d_plus_1 = BN_dup(r.d), *iqmp_plus_1 = BN_dup(r.iqmp), *one = BN_new();
    BIGNUM *tiny_p = BN_new(), *tiny_q = BN_new(), *three = BN_new();
    BN_add_word(n_plus_2, 2);
    // Where e * d leaves 1, e * (d + 1) leaves e + 1, so the raised d is no inverse.
    BN_add_word(d_plus_1, 1);
    BN_add_word(iqmp_plus_1, 1);
    BN_one(one);
    BN_set_word(tiny_p, 5);
    BN_set_word(tiny_q, 3);
    BN_set_word(three, 3);
    // Numbers congruent to the right ones, but not below n (or p for iqmp): twice
    // (p - 1)(q - 1) is a multiple of every modulus d and e are checked against.
    BIGNUM *phi2 = BN_new(), *pm1 = BN_dup(r.p), *qm1 = BN_dup(r.q), *e_above = BN_new(), *d_above = BN_new(),
           *iqmp_above = BN_new(), *zero = BN_new();
    BN_sub_word(pm1, 1);
    BN_sub_word(qm1, 1);
    BN_mul(phi2, pm1, qm1, ctx);
    // (p - 1)(q - 1) is n - p - q + 1, so adding it once to an e of 65537 would stay below n.
    // Doubled, it takes both e and d above n while they keep their remainders.
    BN_lshift1(phi2, phi2);
    BN_add(e_above, r.e, phi2);
    BN_add(d_above, r.d, phi2);
    // Adding p once keeps the remainder modulo p, so q * iqmp still leaves 1 and just the range is
    // wrong.
    BN_add(iqmp_above, r.iqmp, r.p);
    BN_zero(zero);
    RsaNumbers tiny_primes = with(with(r, &RsaNumbers::p, tiny_p), &RsaNumbers::q, tiny_q);
    // Some rows satisfy the arithmetic on purpose: "p of 1" takes n as q, so p * q is still n, and
    // "e and d of 1" gives e * d = 1, a correct pair of inverses. Checks on the values themselves
    // have to refuse these.
    struct {
        const char *what;
        RsaNumbers numbers;
    } cases[] = {
        {"n not p * q", with(r, &RsaNumbers::n, n_plus_2)},
        {"huge n and d with tiny p and q", tiny_primes},
        {"d not the inverse of e", with(r, &RsaNumbers::d, d_plus_1)},
        {"e changed", with(r, &RsaNumbers::e, three)},
        {"iqmp not the inverse of q", with(r, &RsaNumbers::iqmp, iqmp_plus_1)},
        {"p of 1", with(with(r, &RsaNumbers::p, one), &RsaNumbers::q, r.n)},
        {"e above n, congruent", with(r, &RsaNumbers::e, e_above)},
        {"d above n, congruent", with(r, &RsaNumbers::d, d_above)},
        {"iqmp above p, congruent", with(r, &RsaNumbers::iqmp, iqmp_above)},
        {"e and d of 1", with(with(r, &RsaNumbers::e, one), &RsaNumbers::d, one)},
        {"d of 0", with(r, &RsaNumbers::d, zero)},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(decodes2(rsa2_fields(c.numbers))) << c.what;
        EXPECT_FALSE(decodes1(rsa1_fields(c.numbers))) << c.what;
    }
    EXPECT_TRUE(decodes2(rsa2_fields(r)));
    EXPECT_TRUE(decodes1(rsa1_fields(r)));
    // The numbers of r are left to free_rsa; this list holds the added ones, freed once however
    // many table rows point at them.
    for (BIGNUM *b : {n_plus_2, d_plus_1, iqmp_plus_1, one, tiny_p, tiny_q, three, phi2, pm1, qm1, e_above, d_above,
                      iqmp_above, zero})
        BN_free(b);
    BN_CTX_free(ctx);
    free_rsa(&r);
}

TEST(PrivateKey, RsaModulusIsCappedAt16384BitsInBothProtocols)
{
    // With their top two bits set, p and q are each at least 3/4 of their power of two, so the
    // product is at least 9/16 of its own and loses no bit: 8192 + 8192 gives 16384, and one more
    // bit in p gives 16385.
    RsaNumbers at_cap = consistent_rsa(8192, 8192);
    RsaNumbers above = consistent_rsa(8193, 8192);
    ASSERT_EQ(BN_num_bits(at_cap.n), 16384);
    ASSERT_EQ(BN_num_bits(above.n), 16385);
    EXPECT_TRUE(decodes2(rsa2_fields(at_cap)));
    EXPECT_TRUE(decodes1(rsa1_fields(at_cap)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decodes2(rsa2_fields(above)));
    EXPECT_FALSE(decodes1(rsa1_fields(above)));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("modulus of 16385 bits above 16384"), std::string::npos) << log;
    free_rsa(&at_cap);
    free_rsa(&above);
}

// DSA add fields of the sizes given, with y = g^x mod p unless broken says otherwise
// ("g=1", "g=p", "x=0", "x=q", "y"): the checks look at sizes, ranges and y, not at
// primality, so no parameters need generating.
static std::string dsa_fields(int pbits, int qbits, const std::string &broken = "")
{
    BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new(), *x = BN_new(), *y = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    BN_rand(p, pbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_rand(q, qbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(g, 2);
    BN_rand_range(x, q);
    if (BN_is_zero(x))
        BN_one(x);
    // g and x are broken before y is computed, so y still matches them and the range check has to
    // refuse the key; y itself is broken afterwards, with g and x good.
    if (broken == "g=1")
        BN_one(g);
    if (broken == "g=p")
        BN_copy(g, p);
    if (broken == "x=0")
        BN_zero(x);
    if (broken == "x=q")
        BN_copy(x, q);
    BN_mod_exp(y, g, x, p, ctx);
    if (broken == "y")
        BN_add_word(y, 1);
    std::string fields = wire_string("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y) + mpint(x);
    for (BIGNUM *n : {p, q, g, x, y})
        BN_free(n);
    BN_CTX_free(ctx);
    return fields;
}

TEST(PrivateKey, DsaNumbersAreCheckedWhenAdded)
{
    // The limits are tried on both sides: p of 3072 bits is taken and 3073 refused, q of 160 bits
    // is taken and 159 refused. Sizes far outside, 12000 and 40000 bits, must be refused as well.
    struct {
        int pbits, qbits;
        const char *broken;
        bool taken;
        const char *log;
    } cases[] = {
        {1024, 160, "", true, ""},
        {2048, 224, "", true, ""},
        {3072, 256, "", true, ""},
        {3073, 256, "", false, "p of 3073 bits above 3072"},
        {12000, 160, "", false, "p of 12000 bits above 3072"},
        {1024, 159, "", false, "q of 159 bits"},
        {3072, 40000, "", false, "q of 40000 bits"},
        {1024, 160, "g=1", false, "g or x out of range"},
        {1024, 160, "g=p", false, "g or x out of range"},
        {1024, 160, "x=0", false, "g or x out of range"},
        {1024, 160, "x=q", false, "g or x out of range"},
        {1024, 160, "y", false, "y is not g^x mod p"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(decodes2(dsa_fields(c.pbits, c.qbits, c.broken)), c.taken) << c.pbits << " " << c.qbits << c.broken;
        std::string log = testing::internal::GetCapturedStderr();
        // The reason in the log is checked too, so a key refused by another check than the
        // intended one fails the test.
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST(PrivateKey, UnknownAndProtocol1NamesAreRefused)
{
    EVP_PKEY *rsa = test_pkey(TEST_RSA1024_A);
    // The 11 bytes taken off are the length and the name "ssh-rsa"; good RSA numbers remain, so a
    // refusal is due to the name put in front.
    std::string body = without_comment(add_rsa2_payload(rsa, "c"), "c").substr(4 + 7);
    for (const char *name : {"rsa1", "ssh-foo", "", "SSH-RSA", "rsa-sha2-512", "ecdsa-sha2-nistp224"})
        EXPECT_FALSE(decodes2(wire_string(name) + body)) << name;
    EVP_PKEY_free(rsa);
}

// A whole add request handed to the agent's request path; returns the framed reply.
static std::string handle(const std::string &request)
{
    Buffer input, output;
    buffer_init(&input);
    buffer_init(&output);
    buffer_append(&input, request.data(), static_cast<uint32_t>(request.size()));
    uint32_t size = 0;
    std::string out;
    if (request_take_frame(&input, &size) == FRAME_READY) {
        RequestContext ctx = request_context(0);
        // Any outcome but REQUEST_DONE leaves the result empty, as does a frame that is not ready,
        // so the caller sees a missing reply as a mismatch.
        if (request_handle(&input, size, &output, &ctx) == REQUEST_DONE)
            out = std::string(reinterpret_cast<char *>(buffer_ptr(&output)), buffer_len(&output));
    }
    buffer_free(&input);
    buffer_free(&output);
    return out;
}

// One add of each kind the agent must refuse: a failure reply, nothing stored, and the
// agent goes on answering (a list, then a good key added and used).
TEST(PrivateKey, RefusedAddsLeaveTheAgentAnswering)
{
    // The tables are shared by the whole program, so the test starts them afresh; the counts of 0
    // below depend on it.
    identity_tables_init();
    Key *ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *other_ec = test_generated_key(KEYTYPE_ECDSA, NID_X9_62_prime256v1);
    Key *ed = test_generated_key(KEYTYPE_ED25519, 0);
    Key *other_ed = test_generated_key(KEYTYPE_ED25519, 0);
    RsaNumbers r = consistent_rsa(512, 512), big = consistent_rsa(8193, 8192);
    BIGNUM *d_plus_1 = BN_dup(r.d);
    BN_add_word(d_plus_1, 1);
    // These bodies go through the whole request path, so the comment follows the key fields here,
    // unlike in the fields given to decodes2.
    std::string q = ecdsa_point(ec), a = ed25519_public(ed), c = wire_string("comment");
    const std::string ecname = wire_string("ecdsa-sha2-nistp256"), edname = wire_string("ssh-ed25519");
    // The type picks the protocol and with it the layout of the numbers. In the last row a length
    // of 64 announces k|A, but just the 32 bytes of the seed follow.
    struct {
        const char *what;
        unsigned int type;
        std::string body;
    } cases[] = {
        {"curve not the name's", SSH2_AGENTC_ADD_IDENTITY,
         ecname + wire_string("nistp384") + wire_string(q) + ecdsa_private(ec) + c},
        {"Q not a point of the curve", SSH2_AGENTC_ADD_IDENTITY,
         ecname + wire_string("nistp256") + wire_string(point_off_curve(q)) + ecdsa_private(ec) + c},
        {"d does not give Q", SSH2_AGENTC_ADD_IDENTITY,
         ecname + wire_string("nistp256") + wire_string(q) + ecdsa_private(other_ec) + c},
        {"public half of k|A not A", SSH2_AGENTC_ADD_IDENTITY,
         edname + wire_string(a) + wire_string(ed25519_seed(ed) + ed25519_public(other_ed)) + c},
        {"seed does not give A", SSH2_AGENTC_ADD_IDENTITY,
         edname + wire_string(a) + wire_string(ed25519_seed(other_ed) + a) + c},
        {"RSA d does not match e", SSH2_AGENTC_ADD_IDENTITY, rsa2_fields(with(r, &RsaNumbers::d, d_plus_1)) + c},
        {"RSA above 16384 bits", SSH2_AGENTC_ADD_IDENTITY, rsa2_fields(big) + c},
        {"protocol 1 RSA above 16384 bits", SSH_AGENTC_ADD_RSA_IDENTITY, rsa1_fields(big) + c},
        {"protocol 1 RSA d does not match e", SSH_AGENTC_ADD_RSA_IDENTITY,
         rsa1_fields(with(r, &RsaNumbers::d, d_plus_1)) + c},
        {"Ed25519 cut short", SSH2_AGENTC_ADD_IDENTITY, edname + wire_string(a) + be32(64) + ed25519_seed(ed)},
    };
    const std::string empty_list = be32(5) + "\x0c" + be32(0);
    for (const auto &t : cases) {
        EXPECT_EQ(handle(frame(t.type, t.body)), FAILURE_REPLY) << t.what;
        EXPECT_EQ(handle(frame(SSH2_AGENTC_REQUEST_IDENTITIES, "")), empty_list) << t.what;
        // The list above covers protocol 2, so the counts of both tables are added to catch a
        // stored protocol 1 key as well.
        EXPECT_EQ(identity_table_for(1)->count + identity_table_for(2)->count, 0) << t.what;
    }
    ASSERT_EQ(handle(frame(SSH2_AGENTC_ADD_IDENTITY, add_ed25519_payload(ed, "good"))), SUCCESS_REPLY);
    // The request holds the key's public blob, the data to sign and a 32-bit 0; the blob tells the
    // agent which key to use.
    std::string signed_reply =
        handle(frame(SSH2_AGENTC_SIGN_REQUEST, wire_string(edname + wire_string(a)) + wire_string("data") + be32(0)));
    // Byte 4 is the reply's type, right behind the 4-byte length; the signature itself is not
    // verified here.
    EXPECT_EQ(signed_reply.substr(4, 1), "\x0e");
    // The tables outlive this test, so the key added above must not stay for later ones.
    identity_tables_init();
    BN_free(d_plus_1);
    free_rsa(&r);
    free_rsa(&big);
    for (Key *k : {ec, other_ec, ed, other_ed})
        key_free(k);
}
