// Encoding and checked decoding of the messages between the agent and a token helper.
#include "helpermsg.h"

#include <string.h>

#include "bufaux.h"
#include "xmalloc.h"

// The same framing as client frames; an empty message has no type and is refused too.
int helpermsg_take_frame(const Buffer *in, uint32_t *frame_size)
{
    uint32_t len;
    if (!buffer_peek_int(in, &len))
        return HELPER_FRAME_INCOMPLETE;
    // Tested before the body has arrived, so a bad length is refused on its four bytes alone
    // instead of being waited for.
    if (len > HELPER_MAX_MESSAGE_LEN || len == 0)
        return HELPER_FRAME_BAD;
    // The peek found four bytes, so the subtraction cannot wrap. With a length field of 10, 12
    // buffered bytes leave 8 and the frame is incomplete; 14 make it ready with *frame_size 14.
    if (buffer_len(in) - 4 < len)
        return HELPER_FRAME_INCOMPLETE;
    *frame_size = len + 4;
    return HELPER_FRAME_READY;
}

// Copies a string field into a new exact block (nullptr for an empty one) and wipes the decoder's copy.
static int get_block(Buffer *b, unsigned char **out, uint32_t *len)
{
    char *s = buffer_get_string(b, len);
    if (s == nullptr)
        return 0;
    *out = nullptr;
    // An empty field still succeeds, with nullptr and length 0; callers that need content test the
    // length themselves.
    if (*len > 0) {
        *out = static_cast<unsigned char *>(xmalloc(*len));
        memcpy(*out, s, *len);
    }
    buffer_free_string(s, *len);
    return 1;
}

// Also releases a half-parsed reply: it relies on unset pointers being null, which the memsets in
// helpermsg_parse_reply and parse_keys ensure. The final memset leaves nothing for a second call
// to release.
void helpermsg_reply_free(HelperReply *reply)
{
    for (uint32_t i = 0; reply->blobs != nullptr && i < reply->key_count; i++)
        if (reply->blobs[i] != nullptr)
            xfree(reply->blobs[i]);
    if (reply->blobs != nullptr)
        xfree(reply->blobs);
    if (reply->blob_lens != nullptr)
        xfree(reply->blob_lens);
    if (reply->signature != nullptr) {
        explicit_bzero(reply->signature, reply->signature_len);
        xfree(reply->signature);
    }
    memset(reply, 0, sizeof *reply);
}

// The fields of a key list; blobs are never empty.
static int parse_keys(Buffer *b, HelperReply *out)
{
    uint32_t count;
    if (!buffer_get_int(b, &out->skipped) || !buffer_get_int(b, &count) || count > HELPER_MAX_KEYS)
        return 0;
    // Each blob takes at least its 4-byte length: a count the bytes cannot hold is refused
    // before anything is allocated for it.
    if (count > buffer_len(b) / 4)
        return 0;
    // An empty list is valid and leaves both arrays null.
    if (count == 0)
        return 1;
    out->blobs = static_cast<unsigned char **>(xmalloc(count * static_cast<uint32_t>(sizeof(unsigned char *))));
    out->blob_lens = static_cast<uint32_t *>(xmalloc(count * static_cast<uint32_t>(sizeof(uint32_t))));
    memset(out->blobs, 0, count * sizeof(unsigned char *));
    memset(out->blob_lens, 0, count * sizeof(uint32_t));
    // Set before the blobs are read so that helpermsg_reply_free can find them after a failure: if
    // the second of three is malformed, the first is released and the two null entries are
    // skipped.
    out->key_count = count;
    for (uint32_t i = 0; i < count; i++)
        if (!get_block(b, &out->blobs[i], &out->blob_lens[i]) || out->blob_lens[i] == 0)
            return 0;
    return 1;
}

// Decodes from a temporary copy of the body, choosing the fields by the type byte. Blobs and
// signature get blocks of their own through get_block, so *out does not depend on the copy once it
// is freed.
int helpermsg_parse_reply(const unsigned char *body, uint32_t length, HelperReply *out)
{
    memset(out, 0, sizeof *out);
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, body, length);
    unsigned int type = 0;
    int ok = buffer_get_char(&b, &type);
    out->type = type;
    if (ok) {
        switch (type) {
        case HELPER_KEYS: ok = parse_keys(&b, out); break;
        case HELPER_SIGNATURE:
            ok = get_block(&b, &out->signature, &out->signature_len) && out->signature_len > 0;
            break;
        case HELPER_FAILURE:
            // The reason must be a known HelperFailure value, while ck_rv is passed on unchecked
            // as the token's own code.
            ok = buffer_get_int(&b, &out->reason) && buffer_get_int(&b, &out->ck_rv) && out->reason >= 1 &&
                 out->reason <= HELPER_FAIL_MAX;
            break;
        default: ok = 0; break;
        }
    }
    // Leftover bytes make the whole reply malformed: a failure body is 1 + 4 + 4 = 9 bytes, and a
    // tenth refuses it.
    if (ok && buffer_len(&b) != 0)
        ok = 0;
    buffer_free(&b);
    // A refused reply is released and zeroed here, so the caller has nothing to free.
    if (!ok)
        helpermsg_reply_free(out);
    return ok;
}

void helpermsg_request_free(HelperRequest *request)
{
    if (request->path != nullptr)
        xfree(request->path);
    // The PIN is still the string buffer_get_string returned, so it goes back through
    // buffer_free_string with its length; input is a plain block from get_block and is wiped by
    // hand below.
    if (request->pin != nullptr)
        buffer_free_string(request->pin, request->pin_len);
    if (request->input != nullptr) {
        explicit_bzero(request->input, request->input_len);
        xfree(request->input);
    }
    memset(request, 0, sizeof *request);
}

int helpermsg_parse_request(const unsigned char *body, uint32_t length, HelperRequest *out)
{
    memset(out, 0, sizeof *out);
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, body, length);
    unsigned int type = 0;
    int ok = buffer_get_char(&b, &type);
    out->type = type;
    if (ok) {
        uint32_t path_len = 0;
        switch (type) {
        case HELPER_LOAD:
            out->path = buffer_get_string(&b, &path_len);
            // The PIN is read only if the path was, so a non-null pin also proves path non-null
            // before strlen uses it. An empty PIN is accepted, an empty path is not.
            out->pin = out->path != nullptr ? buffer_get_string(&b, &out->pin_len) : nullptr;
            // The path is used as a text: an embedded zero byte would name another file.
            ok = out->pin != nullptr && path_len > 0 && strlen(out->path) == path_len;
            break;
        case HELPER_SIGN:
            // Key index and mechanism are only decoded here, with no range check; input must not
            // be empty.
            ok = buffer_get_int(&b, &out->key_index) && buffer_get_int(&b, &out->mechanism) &&
                 get_block(&b, &out->input, &out->input_len) && out->input_len > 0;
            break;
        default: ok = 0; break;
        }
    }
    if (ok && buffer_len(&b) != 0)
        ok = 0;
    buffer_free(&b);
    if (!ok)
        helpermsg_request_free(out);
    return ok;
}

// Writes the length of the body built in tmp, then the body, and wipes tmp.
static void put_framed(Buffer *out, Buffer *tmp)
{
    // The length comes first but is known only once the body is complete, hence the separate
    // buffer. A failure message has a 9-byte body and adds 13 bytes to out, the size
    // helpermsg_take_frame reports for it.
    buffer_put_int(out, buffer_len(tmp));
    buffer_append(out, buffer_ptr(tmp), buffer_len(tmp));
    buffer_free(tmp);
}

void helpermsg_put_load(Buffer *out, const char *path, const char *pin, uint32_t pin_len)
{
    Buffer t;
    buffer_init(&t);
    buffer_put_char(&t, HELPER_LOAD);
    buffer_put_cstring(&t, path);
    // Written with its explicit length, so a PIN may contain zero bytes, unlike the path, which
    // ends at its first one.
    buffer_put_string(&t, pin, pin_len);
    put_framed(out, &t);
}

void helpermsg_put_sign(Buffer *out, uint32_t key_index, uint32_t mechanism, const unsigned char *input,
                        uint32_t input_len)
{
    Buffer t;
    buffer_init(&t);
    buffer_put_char(&t, HELPER_SIGN);
    buffer_put_int(&t, key_index);
    buffer_put_int(&t, mechanism);
    buffer_put_string(&t, input, input_len);
    put_framed(out, &t);
}

void helpermsg_put_keys(Buffer *out, uint32_t skipped, uint32_t count, const unsigned char *const *blobs,
                        const uint32_t *blob_lens)
{
    Buffer t;
    buffer_init(&t);
    buffer_put_char(&t, HELPER_KEYS);
    buffer_put_int(&t, skipped);
    buffer_put_int(&t, count);
    // Nothing is checked while writing: parse_keys refuses the whole list if one blob is empty or
    // count exceeds HELPER_MAX_KEYS.
    for (uint32_t i = 0; i < count; i++)
        buffer_put_string(&t, blobs[i], blob_lens[i]);
    put_framed(out, &t);
}

void helpermsg_put_signature(Buffer *out, const unsigned char *signature, uint32_t length)
{
    Buffer t;
    buffer_init(&t);
    buffer_put_char(&t, HELPER_SIGNATURE);
    // The length must be above 0, or helpermsg_parse_reply refuses the message.
    buffer_put_string(&t, signature, length);
    put_framed(out, &t);
}

void helpermsg_put_failure(Buffer *out, uint32_t reason, uint32_t ck_rv)
{
    Buffer t;
    buffer_init(&t);
    buffer_put_char(&t, HELPER_FAILURE);
    // A reason outside 1 to HELPER_FAIL_MAX is written as given but refused by the parser at the
    // other end.
    buffer_put_int(&t, reason);
    buffer_put_int(&t, ck_rv);
    put_framed(out, &t);
}
