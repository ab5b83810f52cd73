// Feeds arbitrary bytes to the agent as if a token helper had sent them: the stream is
// cut into messages by the helpers' framing, each is parsed as a reply, the key blobs
// of a key list are rebuilt into keys, and a signature is made into a signature blob
// for an RSA and an ECDSA key as a sign request's flags (the first byte) ask. Nothing
// may read past the bytes given or end the process; what parses must be consistent.
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "helpermsg.h"
#include "key.h"
#include "tokensig.h"
#include "xmalloc.h"

// Public halves of fixed keys, rebuilt once from their blobs.
static Key *fixed_key(const char *hex)
{
    size_t n = std::strlen(hex) / 2;
    unsigned char *blob = static_cast<unsigned char *>(std::malloc(n));
    for (size_t i = 0; i < n; i++) {
        unsigned int v;
        std::sscanf(hex + 2 * i, "%2x", &v);
        blob[i] = static_cast<unsigned char>(v);
    }
    Key *k = key_from_blob(blob, static_cast<uint32_t>(n));
    std::free(blob);
    if (k == nullptr)
        std::abort();
    return k;
}

// The RSA-2048 and P-256 keys of a software token.
static const char RSA_BLOB[] =
    "000000077373682d727361000000030100010000010100ac504b1db0809a6806524bed29efea6226fa9a82958c40"
    "80bdaa7a0489db7aaa4637573bf059888d5d1c51f2faa28cccbde19d60f075ce58881ea9d37b00bbddb6acfd91a2"
    "453ad38a12495688f533d8c21f06e7b6dd531668c49f2b84443ec04b899d38ae57b4aaea3ba43cb4bdfd76fe5583"
    "77749c262822069132b9e0a90f83cc9414a321af76df425c0bbf4846f1b3e808cd4ffe03635ae28ae4563b6145d9"
    "ba3af865a8aeb217d22babbb185183d27d5073a2bf5c3cec62c6090222be5608f5dec2d402d35ee227c30f97e630"
    "981067b831e4e7e9f67e7d5774ba6f89e574c4cfcad155f0baf0dae2eb31fd40adaed5fc7c09266fd65b22bec95d"
    "225521";
static const char EC_BLOB[] =
    "0000001365636473612d736861322d6e69737470323536000000086e6973747032353600000041049c41a09e0c83"
    "606cb7da02f623fa0b559feb04b56ace10240ae822053396d46a6351cf969f3200ddf9aebe734ec5693c4f83e5b4"
    "da7327fb7486437e2d5ac346";

static void check_reply(const HelperReply *r, uint32_t flags, const Key *const *keys)
{
    if (r->type == HELPER_KEYS) {
        if (r->key_count > HELPER_MAX_KEYS)
            std::abort();
        for (uint32_t i = 0; i < r->key_count; i++) {
            if (r->blob_lens[i] == 0)
                std::abort();
            Key *k = key_from_blob(r->blobs[i], r->blob_lens[i]);
            if (k != nullptr) {
                unsigned char *blob = nullptr;
                uint32_t len = 0;
                if (k->type != KEYTYPE_UNSPEC && key_to_blob(k, &blob, &len) != 0)
                    xfree(blob);
                key_free(k);
            }
        }
    } else if (r->type == HELPER_SIGNATURE) {
        for (int i = 0; i < 2; i++) {
            unsigned char *sig = nullptr;
            uint32_t slen = 0;
            if (tokensig_blob(keys[i], flags, r->signature, r->signature_len, &sig, &slen) == 0) {
                if (sig == nullptr || slen == 0)
                    std::abort();
                xfree(sig);
            }
        }
    } else if (r->type != HELPER_FAILURE || r->reason < 1 || r->reason > HELPER_FAIL_MAX) {
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    static const Key *keys[2] = {fixed_key(RSA_BLOB), fixed_key(EC_BLOB)};
    if (size < 1 || size > 300000)
        return 0;
    uint32_t flags = data[0];
    Buffer in;
    buffer_init(&in);
    buffer_append(&in, data + 1, static_cast<uint32_t>(size - 1));
    uint32_t frame_size;
    while (helpermsg_take_frame(&in, &frame_size) == HELPER_FRAME_READY) {
        if (frame_size > buffer_len(&in) || frame_size < 5)
            std::abort();
        HelperReply r;
        if (helpermsg_parse_reply(buffer_ptr(&in) + 4, frame_size - 4, &r)) {
            check_reply(&r, flags, keys);
            helpermsg_reply_free(&r);
        } else if (r.blobs != nullptr || r.signature != nullptr) {
            std::abort();
        }
        buffer_consume(&in, frame_size);
    }
    buffer_free(&in);
    return 0;
}
