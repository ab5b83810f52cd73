// Destination constraints: decoding, hop matching along a connection's path, and
// the user-authentication requests a constrained key may sign.
#include "destination.h"

#include <fnmatch.h>
#include <string.h>

#include "bufaux.h"
#include "cert.h"
#include "log.h"
#include "xmalloc.h"

// Reads a string field into a child buffer; 1 when it was there.
static int get_child(Buffer *b, Buffer *child)
{
    uint32_t len;
    char *s = buffer_get_string(b, &len);
    if (s == nullptr)
        return 0;
    buffer_init(child);
    buffer_append(child, s, len);
    buffer_free_string(s, len);
    return 1;
}

// 1 when the next field is an empty string (and consumes it).
static int get_empty(Buffer *b)
{
    uint32_t len;
    char *s = buffer_get_string(b, &len);
    if (s == nullptr)
        return 0;
    xfree(s);
    return len == 0;
}

// A terminated text without zero bytes inside; nullptr otherwise.
static char *get_text(Buffer *b)
{
    uint32_t len;
    char *s = buffer_get_string(b, &len);
    if (s != nullptr && strlen(s) != len) {
        xfree(s);
        return nullptr;
    }
    return s;
}

static void hop_free(DestHop *h)
{
    if (h->user != nullptr)
        xfree(h->user);
    if (h->host != nullptr)
        xfree(h->host);
    for (int i = 0; i < h->key_count; i++)
        key_free(h->keys[i].key);
    if (h->keys != nullptr)
        xfree(h->keys);
    memset(h, 0, sizeof *h);
}

void dest_free(DestConstraints *d)
{
    for (int i = 0; i < d->count; i++) {
        hop_free(&d->items[i].from);
        hop_free(&d->items[i].to);
    }
    if (d->items != nullptr)
        xfree(d->items);
    xfree(d);
}

// One hop: user, host, reserved, then key and is_ca pairs to the end.
static const char *parse_hop(Buffer *b, DestHop *h)
{
    memset(h, 0, sizeof *h);
    Buffer hop;
    if (!get_child(b, &hop))
        return "hop cut short";
    const char *why = nullptr;
    h->user = get_text(&hop);
    h->host = h->user != nullptr ? get_text(&hop) : nullptr;
    if (h->host == nullptr || !get_empty(&hop))
        why = "malformed hop";
    while (why == nullptr && buffer_len(&hop) > 0) {
        uint32_t blen;
        unsigned int is_ca;
        char *blob = buffer_get_string(&hop, &blen);
        if (blob == nullptr || !buffer_get_char(&hop, &is_ca) || is_ca > 1) {
            why = "malformed host key";
        } else {
            Key *k = key_from_blob(reinterpret_cast<unsigned char *>(blob), blen);
            if (k == nullptr || k->type == KEYTYPE_UNSPEC || k->type == KEYTYPE_RSA1) {
                why = "host key not understood";
                if (k != nullptr)
                    key_free(k);
            } else {
                h->keys = static_cast<DestHopKey *>(xrealloc(h->keys, static_cast<uint32_t>(h->key_count + 1) *
                                                                          static_cast<uint32_t>(sizeof(DestHopKey))));
                h->keys[h->key_count++] = {k, static_cast<int>(is_ca)};
            }
        }
        if (blob != nullptr)
            xfree(blob);
    }
    buffer_free(&hop);
    return why;
}

// One constraint: from hop, to hop, reserved, nothing after.
static const char *parse_constraint(Buffer *b, DestConstraint *c)
{
    Buffer cb;
    memset(c, 0, sizeof *c);
    if (!get_child(b, &cb))
        return "constraint cut short";
    const char *why = parse_hop(&cb, &c->from);
    if (why == nullptr)
        why = parse_hop(&cb, &c->to);
    if (why == nullptr && (!get_empty(&cb) || buffer_len(&cb) != 0))
        why = "reserved field or bytes after a constraint";
    if (why == nullptr && c->from.user[0] != '\0')
        why = "from hop names a user";
    if (why == nullptr && c->from.host[0] != '\0' && c->from.key_count == 0)
        why = "from hop without host keys";
    if (why == nullptr && c->from.host[0] == '\0' && c->from.key_count != 0)
        why = "host keys for this host";
    if (why == nullptr && (c->to.host[0] == '\0' || c->to.key_count == 0))
        why = "to hop without host or host keys";
    buffer_free(&cb);
    return why;
}

DestConstraints *dest_parse(Buffer *request)
{
    DestConstraints *d = static_cast<DestConstraints *>(xmalloc(sizeof(DestConstraints)));
    d->items = nullptr;
    d->count = 0;
    Buffer list;
    const char *why = get_child(request, &list) ? nullptr : "constraint list cut short";
    if (why == nullptr) {
        while (why == nullptr && buffer_len(&list) > 0) {
            d->items = static_cast<DestConstraint *>(xrealloc(
                d->items, static_cast<uint32_t>(d->count + 1) * static_cast<uint32_t>(sizeof(DestConstraint))));
            why = parse_constraint(&list, &d->items[d->count]);
            d->count++;
        }
        if (why == nullptr && d->count == 0)
            why = "no constraints";
        buffer_free(&list);
    }
    if (why != nullptr) {
        error("process_add_identity: restrict-destination-v00@openssh.com refused: %s", why);
        dest_free(d);
        return nullptr;
    }
    return d;
}

// 1 when one of a certificate's principals matches the host name pattern.
static int cert_names_host(const KeyCert *cert, const char *pattern)
{
    Buffer b;
    buffer_init(&b);
    buffer_append(&b, cert->principals, cert->principals_len);
    int found = 0;
    while (!found && buffer_len(&b) > 0) {
        char *name = get_text(&b);
        if (name == nullptr)
            break;
        found = fnmatch(pattern, name, 0) == 0;
        xfree(name);
    }
    buffer_free(&b);
    return found;
}

// 1 when key is one of the hop's host keys, or a host certificate signed by one of
// its CA keys for the hop's host name.
static int hop_has_key(const DestHop *h, const Key *key)
{
    for (int i = 0; i < h->key_count; i++) {
        const DestHopKey *hk = &h->keys[i];
        if (!hk->is_ca) {
            if (key_equal_public(hk->key, key))
                return 1;
            continue;
        }
        const KeyCert *c = key->cert;
        if (c == nullptr || c->cert_type != SSH2_CERT_TYPE_HOST)
            continue;
        Key *ca = key_from_blob(c->signature_key, c->signature_key_len);
        int same = ca != nullptr && key_equal_public(ca, hk->key) && cert_names_host(c, h->host);
        if (ca != nullptr)
            key_free(ca);
        if (same)
            return 1;
    }
    return 0;
}

// The constraint that permits a hop from from_key (nullptr: this host) to to_key for
// user (nullptr: any), or nullptr.
static const DestConstraint *hop_permitted(const DestConstraints *d, const Key *from_key, const Key *to_key,
                                           const char *user)
{
    for (int i = 0; i < d->count; i++) {
        const DestConstraint *c = &d->items[i];
        if (from_key == nullptr ? c->from.host[0] != '\0' : !hop_has_key(&c->from, from_key))
            continue;
        if (!hop_has_key(&c->to, to_key))
            continue;
        if (user != nullptr && c->to.user[0] != '\0' && fnmatch(c->to.user, user, 0) != 0)
            continue;
        return c;
    }
    return nullptr;
}

// 1 when some constraint permits a hop onward from the host of from_key.
static int permitted_onward(const DestConstraints *d, const Key *from_key)
{
    for (int i = 0; i < d->count; i++)
        if (hop_has_key(&d->items[i].from, from_key))
            return 1;
    return 0;
}

int dest_path_permitted(const DestConstraints *d, const SessionState *s, const char *user, const char **host)
{
    if (s == nullptr || s->bind_failed || s->count == 0)
        return 0;
    const DestConstraint *last = nullptr;
    for (int i = 0; i < s->count; i++) {
        const Key *from = i == 0 ? nullptr : s->bindings[i - 1].host_key;
        last = hop_permitted(d, from, s->bindings[i].host_key, i == s->count - 1 ? user : nullptr);
        if (last == nullptr)
            return 0;
    }
    // On a connection forwarded to the last host, a key that may reach that host but
    // go no further is of no use there: a list leaves it out.
    const SessionBinding *end = &s->bindings[s->count - 1];
    if (user == nullptr && end->forwarding && !permitted_onward(d, end->host_key))
        return 0;
    if (host != nullptr)
        *host = last->to.host;
    return 1;
}

// A bounds-checked cursor over the data to sign.
struct View {
    const unsigned char *p;
    uint32_t left;
};

static int view_string(View *v, const unsigned char **s, uint32_t *len)
{
    if (v->left < 4)
        return 0;
    uint32_t n = get_u32(v->p);
    if (n > v->left - 4)
        return 0;
    *s = v->p + 4;
    *len = n;
    v->p += 4 + n;
    v->left -= 4 + n;
    return 1;
}

static int view_byte(View *v, unsigned int *b)
{
    if (v->left < 1)
        return 0;
    *b = *v->p;
    v->p++;
    v->left--;
    return 1;
}

// 1 when the view of len bytes is exactly the text.
static int view_is(const unsigned char *s, uint32_t len, const char *text)
{
    return len == strlen(text) && memcmp(s, text, len) == 0;
}

int dest_parse_userauth(const unsigned char *data, uint32_t length, UserauthRequest *out)
{
    View v = {data, length};
    const unsigned char *user, *service, *method, *alg;
    uint32_t user_len, service_len, method_len, alg_len;
    unsigned int type, has_sig;
    if (!view_string(&v, &out->session_id, &out->session_id_len) || !view_byte(&v, &type) || type != 50 ||
        !view_string(&v, &user, &user_len) || !view_string(&v, &service, &service_len) ||
        !view_string(&v, &method, &method_len) || !view_byte(&v, &has_sig) || has_sig != 1 ||
        !view_string(&v, &alg, &alg_len) || !view_string(&v, &out->key_blob, &out->key_blob_len))
        return 0;
    if (user_len >= sizeof out->user || memchr(user, 0, user_len) != nullptr)
        return 0;
    memcpy(out->user, user, user_len);
    out->user[user_len] = '\0';
    out->host_key_blob = nullptr;
    out->host_key_blob_len = 0;
    if (view_is(method, method_len, "publickey-hostbound-v00@openssh.com")) {
        if (!view_string(&v, &out->host_key_blob, &out->host_key_blob_len))
            return 0;
    } else if (!view_is(method, method_len, "publickey")) {
        return 0;
    }
    return v.left == 0;
}

int dest_sign_permitted(const DestConstraints *d, const SessionState *s, const unsigned char *data, uint32_t length,
                        const unsigned char *key_blob, uint32_t key_blob_len, DestUse *use)
{
    UserauthRequest req;
    const char *why = nullptr;
    const char *host = "";
    const SessionBinding *last = s != nullptr && s->count > 0 ? &s->bindings[s->count - 1] : nullptr;
    if (s == nullptr || s->bind_failed || last == nullptr)
        why = "connection binding failed";
    else if (!dest_parse_userauth(data, length, &req))
        why = "not a user authentication request";
    else if (req.key_blob_len != key_blob_len || memcmp(req.key_blob, key_blob, key_blob_len) != 0)
        why = "request for another key";
    else if (req.session_id_len != last->session_id_len ||
             memcmp(req.session_id, last->session_id, req.session_id_len) != 0)
        why = "session id is not the one last bound";
    else if (req.host_key_blob == nullptr && s->count > 1)
        why = "no host key in a request on a forwarded connection";
    else if (last->forwarding)
        why = "login on a connection bound for forwarding";
    // ssh names the host key in the request as it bound it: the bytes usually decide,
    // and only another spelling of the key needs decoding.
    if (why == nullptr && req.host_key_blob != nullptr &&
        !(last->host_blob != nullptr && req.host_key_blob_len == last->host_blob_len &&
          memcmp(req.host_key_blob, last->host_blob, last->host_blob_len) == 0)) {
        Key *hk = key_from_blob(req.host_key_blob, req.host_key_blob_len);
        if (hk == nullptr || !key_equal_public(hk, last->host_key))
            why = "host key of the request is not the one last bound";
        if (hk != nullptr)
            key_free(hk);
    }
    if (why == nullptr && !dest_path_permitted(d, s, req.user, &host))
        why = "path not permitted";
    if (why != nullptr) {
        error("refusing use of destination-constrained key: %s", why);
        return 0;
    }
    use->host_key = last->host_key;
    use->host = host;
    return 1;
}
