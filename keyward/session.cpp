// Recording and checking session bindings.
#include "session.h"

#include <string.h>

#include "bufaux.h"
#include "log.h"
#include "xmalloc.h"

void session_init(SessionState *s)
{
    // Frees nothing, so a state that already holds bindings must go through session_clear, or its
    // keys and blobs leak.
    memset(s, 0, sizeof *s);
}

void session_clear(SessionState *s)
{
    // Only the first count entries own memory. The reset afterwards also drops bind_failed, so the
    // state reads as unbound again.
    for (int i = 0; i < s->count; i++) {
        key_free(s->bindings[i].host_key);
        if (s->bindings[i].host_blob != nullptr)
            xfree(s->bindings[i].host_blob);
    }
    session_init(s);
}

int session_is_bound(const SessionState *s)
{
    return s != nullptr && (s->count > 0 || s->bind_failed);
}

// Why a binding is refused, or nullptr when it may be recorded.
static const char *refusal(const SessionState *s, const unsigned char *sid, uint32_t sid_len)
{
    // Keeps the later memcpy inside the fixed session_id array: 128 bytes fit, 129 are refused.
    if (sid_len > SESSION_ID_MAX_LEN)
        return "session id too long";
    if (s->count >= SESSION_MAX_BINDINGS)
        return "too many bindings";
    // Looking at the last binding is enough, since nothing is ever recorded after one that does
    // not forward.
    if (s->count > 0 && !s->bindings[s->count - 1].forwarding)
        return "binding after one for authentication";
    // Lengths are compared first, so memcmp stays within both ids; two empty ids count as equal.
    for (int i = 0; i < s->count; i++)
        if (s->bindings[i].session_id_len == sid_len && memcmp(s->bindings[i].session_id, sid, sid_len) == 0)
            return "session id already bound";
    return nullptr;
}

int session_bind(SessionState *s, Buffer *request)
{
    uint32_t klen = 0, sid_len = 0, sig_len = 0;
    unsigned int fwd = 0;
    char *kblob = buffer_get_string(request, &klen);
    // Each string is read only if the one before it was, so after a short request the rest stay
    // null and the frees at the end skip them.
    char *sid = kblob != nullptr ? buffer_get_string(request, &sid_len) : nullptr;
    char *sig = sid != nullptr ? buffer_get_string(request, &sig_len) : nullptr;
    const char *why = nullptr;
    Key *key = nullptr;
    // Bytes left over after the flag also make the request malformed.
    if (sig == nullptr || !buffer_get_char(request, &fwd) || buffer_len(request) != 0) {
        why = "malformed request";
    } else {
        key = key_from_blob(reinterpret_cast<unsigned char *>(kblob), klen);
        const unsigned char *usid = reinterpret_cast<unsigned char *>(sid);
        if (key == nullptr || key->type == KEYTYPE_UNSPEC)
            why = "host key not understood";
        else if ((why = refusal(s, usid, sid_len)) == nullptr &&
                 !key_verify(key, reinterpret_cast<unsigned char *>(sig), sig_len, usid, sid_len))
            why = "bad signature";
    }
    // State changes only after every check has passed. The binding takes over key and kblob;
    // clearing kblob keeps the shared cleanup from freeing it.
    if (why == nullptr) {
        SessionBinding *b = &s->bindings[s->count++];
        b->host_key = key;
        b->host_blob = reinterpret_cast<unsigned char *>(kblob);
        b->host_blob_len = klen;
        kblob = nullptr;
        memcpy(b->session_id, sid, sid_len);
        b->session_id_len = sid_len;
        b->forwarding = fwd != 0;
        char *fp = key_fingerprint(key);
        log_debug1("session bound to %s host key %s, %s", key_algorithm_name(key), fp != nullptr ? fp : "?",
                   b->forwarding ? "forwarding" : "authentication");
        if (fp != nullptr)
            xfree(fp);
    } else {
        error("session-bind@openssh.com refused: %s", why);
        // Stays set even if a later binding succeeds; bindings recorded earlier are kept.
        s->bind_failed = 1;
        if (key != nullptr)
            key_free(key);
    }
    if (kblob != nullptr)
        xfree(kblob);
    if (sid != nullptr)
        xfree(sid);
    if (sig != nullptr)
        xfree(sig);
    return why == nullptr;
}
