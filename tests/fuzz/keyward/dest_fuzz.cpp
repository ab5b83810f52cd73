// Feeds arbitrary bytes to the decoders of forwarding: the first byte picks the data
// of a destination constraint (0), a request to sign for a login (1) or a
// session-bind request (2). Decoded constraints are then matched against a path made
// of their own host keys, so the matcher runs over whatever the decoder let through;
// nothing may read past the bytes given or end the process.
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "destination.h"
#include "key.h"
#include "session.h"
#include "xmalloc.h"

// A path through the first key of each constraint's to hop, at most the bindings a
// connection holds.
static void match_own_path(const DestConstraints *d)
{
    SessionState s;
    session_init(&s);
    for (int i = 0; i < d->count && s.count < SESSION_MAX_BINDINGS; i++) {
        unsigned char *blob = nullptr;
        uint32_t len = 0;
        if (key_to_blob(d->items[i].to.keys[0].key, &blob, &len) == 0)
            continue;
        SessionBinding *b = &s.bindings[s.count++];
        b->host_key = key_from_blob(blob, len);
        if (b->host_key == nullptr)
            std::abort();
        b->session_id_len = 1;
        b->session_id[0] = static_cast<unsigned char>(i);
        b->forwarding = 1;
        xfree(blob);
        const char *host = nullptr;
        dest_path_permitted(d, &s, "user", &host);
        if (host != nullptr && std::strlen(host) == 0 && s.count > 0)
            std::abort();
    }
    session_clear(&s);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, data + 1, static_cast<uint32_t>(size - 1));
    switch (data[0] % 3) {
    case 0: {
        DestConstraints *d = dest_parse(&b);
        if (d != nullptr) {
            match_own_path(d);
            dest_free(d);
        }
        break;
    }
    case 1: {
        UserauthRequest req;
        if (dest_parse_userauth(data + 1, static_cast<uint32_t>(size - 1), &req) &&
            (req.key_blob + req.key_blob_len > data + size || req.session_id + req.session_id_len > data + size))
            std::abort();
        break;
    }
    default: {
        SessionState s;
        session_init(&s);
        session_bind(&s, &b);
        session_clear(&s);
        break;
    }
    }
    buffer_free(&b);
    return 0;
}
