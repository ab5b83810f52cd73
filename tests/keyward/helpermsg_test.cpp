// The messages between the agent and a token helper: framing, the replies the agent
// reads (untrusted: every malformed form is refused) and the requests the helper reads.
#include "helpermsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkeys.h"

// Gives hand-built bytes to both ends of the conversation between agent and helper.
// helpermsg_take_frame judges the four-byte length in front, and the two parsers get the body
// behind it, which starts with a type byte. The helpermsg_put functions are compared with the
// exact bytes they should write, and load, sign and keys are also parsed back. What a parser hands
// out after success has to be released with its matching free function.
static std::string bytes_of(Buffer *b)
{
    return std::string(reinterpret_cast<const char *>(buffer_ptr(b)), buffer_len(b));
}

// size counts the length field too, so a body of 1 byte makes a frame of 5. It is compared only
// for frames that are ready.
struct FrameCase {
    const char *name;
    std::string bytes;
    int status;
    uint32_t size;
};

TEST(HelperMessage, Framing)
{
    // A length is judged as soon as its four bytes are there: one above the limit is bad before
    // any body arrives, while the limit itself just waits for more. Zero is bad because a body
    // needs at least its type byte.
    const FrameCase cases[] = {
        {"nothing", "", HELPER_FRAME_INCOMPLETE, 0},
        {"three length bytes", std::string("\0\0\0", 3), HELPER_FRAME_INCOMPLETE, 0},
        {"empty message", be32(0), HELPER_FRAME_BAD, 0},
        {"body still coming", be32(5) + "\x05" + "\0\0", HELPER_FRAME_INCOMPLETE, 0},
        {"whole", be32(1) + "\x05", HELPER_FRAME_READY, 5},
        {"whole and more behind", be32(1) + "\x05" + "\x06", HELPER_FRAME_READY, 5},
        {"largest", be32(HELPER_MAX_MESSAGE_LEN), HELPER_FRAME_INCOMPLETE, 0},
        {"too long", be32(HELPER_MAX_MESSAGE_LEN + 1), HELPER_FRAME_BAD, 0},
        {"length with the top bit", be32(0x80000001u), HELPER_FRAME_BAD, 0},
    };
    for (const auto &c : cases) {
        Buffer b;
        buffer_init(&b);
        buffer_append(&b, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        uint32_t size = 0;
        EXPECT_EQ(helpermsg_take_frame(&b, &size), c.status) << c.name;
        if (c.status == HELPER_FRAME_READY) {
            EXPECT_EQ(size, c.size) << c.name;
        }
        // The function only reports the frame's size; taking the bytes out of the buffer is left
        // to the caller, whatever the status.
        EXPECT_EQ(buffer_len(&b), c.bytes.size()) << c.name << ": nothing consumed";
        buffer_free(&b);
    }
}

// A row leaves the fields its reply type does not carry empty or zero, and they are compared too,
// so a parser must clear what it does not fill.
struct ReplyCase {
    const char *name;
    std::string body;  // after the length field
    int ok;
    unsigned int type;
    std::vector<std::string> blobs;
    std::string signature;
    uint32_t reason, ck_rv, skipped;
};

TEST(HelperMessage, RepliesTheAgentReads)
{
    const std::string blob_a = wire_string("ssh-rsa") + be32(1) + "\x03";
    // Neither blob has to be a whole key, as the single letter shows: the reply parser passes
    // blobs on without looking inside them.
    const std::string blob_b = "B";
    // A key reply holds the number of skipped keys, then the count, then the blobs, so the first
    // row means one skipped and two present. The count must agree with the bytes that follow in
    // both directions: too few blobs and bytes left over are both refused, and so is any count
    // above HELPER_MAX_KEYS. Failure reasons run from 1 to HELPER_FAIL_MAX inclusive.
    const ReplyCase cases[] = {
        {"two keys",
         "\x03" + be32(1) + be32(2) + wire_string(blob_a) + wire_string(blob_b),
         1,
         HELPER_KEYS,
         {blob_a, blob_b},
         "",
         0,
         0,
         1},
        {"no keys", "\x03" + be32(0) + be32(0), 1, HELPER_KEYS, {}, "", 0, 0, 0},
        {"signature", "\x04" + wire_string("\x01\x02\x03"), 1, HELPER_SIGNATURE, {}, "\x01\x02\x03", 0, 0, 0},
        {"failure",
         "\x05" + be32(HELPER_FAIL_LOGIN) + be32(0xa0),
         1,
         HELPER_FAILURE,
         {},
         "",
         HELPER_FAIL_LOGIN,
         0xa0,
         0},
        {"last failure reason",
         "\x05" + be32(HELPER_FAIL_MAX) + be32(0),
         1,
         HELPER_FAILURE,
         {},
         "",
         HELPER_FAIL_MAX,
         0,
         0},
        // Refused: every one of these must fail cleanly.
        {"empty body", "", 0, 0, {}, "", 0, 0, 0},
        {"unknown type", "\x09", 0, 0, {}, "", 0, 0, 0},
        {"a request type", "\x01" + wire_string("/p") + wire_string("1"), 0, 0, {}, "", 0, 0, 0},
        {"keys without count", "\x03" + be32(0), 0, 0, {}, "", 0, 0, 0},
        {"count above the blobs", "\x03" + be32(0) + be32(2) + wire_string(blob_a), 0, 0, {}, "", 0, 0, 0},
        {"count beyond the bytes", "\x03" + be32(0) + be32(0xffffffffu), 0, 0, {}, "", 0, 0, 0},
        {"count above the limit", "\x03" + be32(0) + be32(HELPER_MAX_KEYS + 1), 0, 0, {}, "", 0, 0, 0},
        {"blob cut short", "\x03" + be32(0) + be32(1) + be32(10) + "abc", 0, 0, {}, "", 0, 0, 0},
        {"empty blob", "\x03" + be32(0) + be32(1) + be32(0), 0, 0, {}, "", 0, 0, 0},
        {"bytes after the keys", "\x03" + be32(0) + be32(1) + wire_string(blob_b) + "x", 0, 0, {}, "", 0, 0, 0},
        {"empty signature", "\x04" + be32(0), 0, 0, {}, "", 0, 0, 0},
        {"signature cut short", "\x04" + be32(4) + "ab", 0, 0, {}, "", 0, 0, 0},
        {"signature and more", "\x04" + wire_string("ab") + "c", 0, 0, {}, "", 0, 0, 0},
        {"huge signature length", "\x04" + be32(0xfffffff0u), 0, 0, {}, "", 0, 0, 0},
        {"failure cut short", "\x05" + be32(1), 0, 0, {}, "", 0, 0, 0},
        {"failure reason 0", "\x05" + be32(0) + be32(0), 0, 0, {}, "", 0, 0, 0},
        {"failure reason unknown", "\x05" + be32(HELPER_FAIL_MAX + 1) + be32(0), 0, 0, {}, "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        HelperReply r;
        int ok = helpermsg_parse_reply(reinterpret_cast<const unsigned char *>(c.body.data()),
                                       static_cast<uint32_t>(c.body.size()), &r);
        EXPECT_EQ(ok, c.ok) << c.name;
        // A refused reply must leave both pointers null, even if some blobs were read before the
        // error, so there is nothing to free and the loop moves on.
        if (!ok) {
            EXPECT_EQ(r.blobs, nullptr) << c.name;
            EXPECT_EQ(r.signature, nullptr) << c.name;
            continue;
        }
        EXPECT_EQ(r.type, c.type) << c.name;
        // Has to stop the test on a mismatch, because the loop below uses the parsed count as an
        // index into the expected blobs.
        ASSERT_EQ(r.key_count, c.blobs.size()) << c.name;
        for (uint32_t i = 0; i < r.key_count; i++)
            EXPECT_EQ(std::string(reinterpret_cast<char *>(r.blobs[i]), r.blob_lens[i]), c.blobs[i]) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.signature), r.signature_len), c.signature) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.ck_rv, c.ck_rv) << c.name;
        EXPECT_EQ(r.skipped, c.skipped) << c.name;
        helpermsg_reply_free(&r);
    }
}

TEST(HelperMessage, RequestsTheHelperReads)
{
    // An empty PIN is a valid login value, whereas an empty path or an empty input to sign is
    // refused. The path is handed out as a C string, so a zero byte inside would silently shorten
    // it and is refused as well.
    struct Case {
        const char *name;
        std::string body;
        int ok;
    } cases[] = {
        {"load", "\x01" + wire_string("/usr/lib/p.so") + wire_string("1234"), 1},
        {"load with an empty PIN", "\x01" + wire_string("/usr/lib/p.so") + wire_string(""), 1},
        {"sign", "\x02" + be32(1) + be32(HELPER_MECH_ECDSA) + wire_string("digest"), 1},
        {"load with an empty path", "\x01" + wire_string("") + wire_string("1234"), 0},
        {"path with a zero byte", "\x01" + wire_string(std::string("/a\0/b", 5)) + wire_string("1"), 0},
        {"load without PIN", "\x01" + wire_string("/p"), 0},
        {"load and more", "\x01" + wire_string("/p") + wire_string("1") + "x", 0},
        {"sign without input", "\x02" + be32(0) + be32(1), 0},
        {"sign with empty input", "\x02" + be32(0) + be32(1) + be32(0), 0},
        {"a reply type", "\x04" + wire_string("sig"), 0},
    };
    for (const auto &c : cases) {
        HelperRequest r;
        int ok = helpermsg_parse_request(reinterpret_cast<const unsigned char *>(c.body.data()),
                                         static_cast<uint32_t>(c.body.size()), &r);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Ownership passes to the caller only when the parse succeeds.
        if (ok)
            helpermsg_request_free(&r);
    }
}

// What each side writes, byte for byte, and that the other side reads it back.
TEST(HelperMessage, EncodingsRoundTrip)
{
    Buffer b;
    buffer_init(&b);
    helpermsg_put_load(&b, "/usr/lib/p.so", "1234", 4);
    std::string load = "\x01" + wire_string("/usr/lib/p.so") + wire_string("1234");
    // The length in front does not count its own four bytes.
    EXPECT_EQ(bytes_of(&b), be32(static_cast<uint32_t>(load.size())) + load);
    HelperRequest req;
    // Skips the length field, since the parsers take the body alone.
    ASSERT_EQ(helpermsg_parse_request(buffer_ptr(&b) + 4, buffer_len(&b) - 4, &req), 1);
    EXPECT_EQ(req.type, static_cast<unsigned>(HELPER_LOAD));
    EXPECT_STREQ(req.path, "/usr/lib/p.so");
    EXPECT_EQ(std::string(req.pin, req.pin_len), "1234");
    helpermsg_request_free(&req);
    // Empties the buffer, which held a PIN, so that the next comparison sees one message and not
    // two.
    buffer_wipe_clear(&b);

    const unsigned char digest[3] = {9, 8, 7};
    helpermsg_put_sign(&b, 7, HELPER_MECH_RSA_PKCS, digest, 3);
    // 16 is 1 for the type, 4 for the key index, 4 for the mechanism, 4 for the input's length and
    // 3 for the input. The round trip also ties the literal mechanism 1 to HELPER_MECH_RSA_PKCS.
    EXPECT_EQ(bytes_of(&b), be32(16) + "\x02" + be32(7) + be32(1) + wire_string("\x09\x08\x07"));
    ASSERT_EQ(helpermsg_parse_request(buffer_ptr(&b) + 4, buffer_len(&b) - 4, &req), 1);
    EXPECT_EQ(req.key_index, 7u);
    EXPECT_EQ(req.mechanism, static_cast<uint32_t>(HELPER_MECH_RSA_PKCS));
    EXPECT_EQ(req.input_len, 3u);
    helpermsg_request_free(&req);
    buffer_wipe_clear(&b);

    const unsigned char blob0[] = {'a', 'b'}, blob1[] = {'c'};
    const unsigned char *blobs[] = {blob0, blob1};
    const uint32_t lens[] = {2, 1};
    helpermsg_put_keys(&b, 3, 2, blobs, lens);
    // The arguments 3 and 2 are skipped and count in the order they are sent. 20 is 1 + 4 + 4,
    // then 4 + 2 for the first blob and 4 + 1 for the second.
    EXPECT_EQ(bytes_of(&b), be32(20) + "\x03" + be32(3) + be32(2) + wire_string("ab") + wire_string("c"));
    HelperReply rep;
    ASSERT_EQ(helpermsg_parse_reply(buffer_ptr(&b) + 4, buffer_len(&b) - 4, &rep), 1);
    EXPECT_EQ(rep.key_count, 2u);
    EXPECT_EQ(rep.skipped, 3u);
    helpermsg_reply_free(&rep);
    buffer_wipe_clear(&b);

    helpermsg_put_signature(&b, digest, 3);
    // 1 for the type, 4 for the length and 3 for the signature make 8.
    EXPECT_EQ(bytes_of(&b), be32(8) + "\x04" + wire_string("\x09\x08\x07"));
    buffer_wipe_clear(&b);

    helpermsg_put_failure(&b, HELPER_FAIL_NO_TOKEN, 0xe0);
    // The reason and the provider's return value are plain numbers without lengths, so 1 + 4 + 4
    // gives 9.
    EXPECT_EQ(bytes_of(&b), be32(9) + "\x05" + be32(HELPER_FAIL_NO_TOKEN) + be32(0xe0));
    buffer_free(&b);
}
