// Identity tables and the protocol 2 request handlers (list, add, remove, sign are
// shared with protocol 1, whose key layouts live in protocol1).
#include "identity.h"

#include <string.h>

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent.h"
#include "bufaux.h"
#include "constraint.h"
#include "log.h"
#include "protocol1.h"
#include "provider.h"
#include "rsa.h"
#include "xmalloc.h"

// Each table's index from the stored blob bytes (views into the identities' own
// blocks) to the identity.
using BlobIndex = std::unordered_map<std::string_view, Identity *>;

static IdentityTable tables[2];
static BlobIndex indexes[2];
// Identities with a lifetime, ordered by its end; both tables share it.
static std::set<std::pair<int64_t, Identity *>> expiry_queue;
uint32_t default_lifetime = 0;

static std::string_view blob_view(const unsigned char *blob, uint32_t length)
{
    return std::string_view(reinterpret_cast<const char *>(blob), length);
}

// Releases what one identity owns and the identity itself.
static void identity_release(Identity *id)
{
    key_free(id->key);
    xfree(id->comment);
    xfree(id->blob);
    if (id->fingerprint != nullptr)
        xfree(id->fingerprint);
    if (id->dest != nullptr)
        dest_free(id->dest);
    memset(id, 0, sizeof *id);
    xfree(id);
}

// Sets an identity's lifetime end, keeping the queue in step.
static void set_expiry(Identity *id, int64_t at)
{
    if (id->expire_at != 0)
        expiry_queue.erase({id->expire_at, id});
    id->expire_at = at;
    if (at != 0)
        expiry_queue.insert({at, id});
}

// Takes an identity out of its table (order, index, queue) and releases it.
static void table_remove(int version, Identity *id)
{
    IdentityTable *tab = &tables[version - 1];
    if (tab->count < 1)
        fatal("process_remove_identity: internal error: tab->nentries %d", tab->count);
    set_expiry(id, 0);
    indexes[version - 1].erase(blob_view(id->blob, id->blob_len));
    (id->prev != nullptr ? id->prev->next : tab->first) = id->next;
    (id->next != nullptr ? id->next->prev : tab->last) = id->prev;
    tab->count--;
    identity_release(id);
}

// Releases every identity of a table.
static void table_release(int version)
{
    IdentityTable *tab = &tables[version - 1];
    while (tab->first != nullptr)
        table_remove(version, tab->first);
}

void identity_tables_init()
{
    table_release(1);
    table_release(2);
}

// The table of a protocol version.
IdentityTable *identity_table_for(int version)
{
    if (version != 1 && version != 2)
        fatal("internal error, bad protocol version %d", version);
    return &tables[version - 1];
}

Identity *identity_nth(int version, int n)
{
    Identity *id = identity_table_for(version)->first;
    while (id != nullptr && n-- > 0)
        id = id->next;
    return id;
}

// The bytes an identity of the version is indexed by: the public blob, or the
// protocol 1 listing fields. 0 when the key cannot be encoded.
static uint32_t index_blob(const Key *key, int version, unsigned char **blob)
{
    if (version == 2) {
        uint32_t len = 0;
        return key_to_blob(key, blob, &len);
    }
    Buffer b;
    buffer_init(&b);
    rsa1_put_public_key(&b, key);
    uint32_t len = buffer_len(&b);
    *blob = static_cast<unsigned char *>(xmalloc(len));
    memcpy(*blob, buffer_ptr(&b), len);
    buffer_free(&b);
    return len;
}

// Looks the bytes up in the version's index.
static Identity *find_indexed(int version, const unsigned char *blob, uint32_t length)
{
    auto it = indexes[version - 1].find(blob_view(blob, length));
    return it != indexes[version - 1].end() ? it->second : nullptr;
}

Identity *identity_find(const Key *key, int version)
{
    identity_table_for(version);
    unsigned char *blob = nullptr;
    uint32_t len = index_blob(key, version, &blob);
    if (len == 0)
        return nullptr;
    Identity *id = find_indexed(version, blob, len);
    xfree(blob);
    return id;
}

// The stored blob bytes are what clients send back, so the usual lookup builds no
// key; a blob spelled otherwise ("rsa", extra zero bytes) names its key by the blob
// its numbers give.
Identity *identity_find_blob(const unsigned char *blob, uint32_t length)
{
    Identity *id = find_indexed(2, blob, length);
    if (id != nullptr)
        return id;
    Key *key = key_from_blob(blob, length);
    if (key == nullptr)
        return nullptr;
    if (key->type != KEYTYPE_UNSPEC)
        id = identity_find(key, 2);
    key_free(key);
    return id;
}

// The queue's front is the next to end.
void identity_expire(int64_t now)
{
    while (!expiry_queue.empty() && expiry_queue.begin()->first <= now) {
        Identity *id = expiry_queue.begin()->second;
        table_remove(id->key->type == KEYTYPE_RSA1 ? 1 : 2, id);
    }
}

int64_t identity_next_expiry()
{
    return expiry_queue.empty() ? 0 : expiry_queue.begin()->first;
}

void identity_log_use(const Identity *id, const RequestContext *ctx, const DestUse *use)
{
    char comment[LOG_NAME_SHOWN];
    log_visible(comment, sizeof comment, id->comment, static_cast<uint32_t>(strlen(id->comment)));
    int pid = ctx->client != nullptr ? ctx->client->pid : -1;
    // A path may hold any byte but the zero: shown escaped like the comment.
    const char *path = ctx->client != nullptr ? ctx->client->program : "unknown";
    char program[2 * LOG_NAME_SHOWN];
    log_visible(program, sizeof program, path, static_cast<uint32_t>(strlen(path)));
    const char *fp = id->fingerprint != nullptr ? id->fingerprint : "(unknown)";
    char pidtext[16] = "unknown";
    if (pid > 0)
        snprintf(pidtext, sizeof pidtext, "%d", pid);
    if (use == nullptr || use->host_key == nullptr) {
        log_info("key used: %s \"%s\" by pid %s (%s)", fp, comment, pidtext, program);
        return;
    }
    char *hostfp = key_fingerprint(use->host_key);
    char host[LOG_NAME_SHOWN] = "";
    if (use->host != nullptr)
        log_visible(host, sizeof host, use->host, static_cast<uint32_t>(strlen(use->host)));
    log_info("key used: %s \"%s\" by pid %s (%s) for host key %s%s%s%s", fp, comment, pidtext, program,
             hostfp != nullptr ? hostfp : "(unknown)", host[0] != '\0' ? " (" : "", host, host[0] != '\0' ? ")" : "");
    if (hostfp != nullptr)
        xfree(hostfp);
}

// A destination-constrained key is listed on a bound connection only when some
// path from it may use the key.
static int listed_on(const Identity *id, const RequestContext *ctx)
{
    if (id->dest == nullptr || ctx == nullptr || !session_is_bound(ctx->session))
        return 1;
    return dest_path_permitted(id->dest, ctx->session, nullptr, nullptr);
}

// Lists the version's identities with their comments; the count is written once known.
void process_request_identities(Buffer *, Buffer *reply, int version, const RequestContext *ctx)
{
    IdentityTable *tab = identity_table_for(version);
    buffer_put_char(reply, version == 1 ? SSH_AGENT_RSA_IDENTITIES_ANSWER : SSH2_AGENT_IDENTITIES_ANSWER);
    uint32_t count_at = buffer_len(reply);
    buffer_put_int(reply, 0);
    uint32_t count = 0;
    for (const Identity *id = tab->first; id != nullptr; id = id->next) {
        if (!listed_on(id, ctx))
            continue;
        if (version == 1)
            buffer_append(reply, id->blob, id->blob_len);
        else
            buffer_put_string(reply, id->blob, id->blob_len);
        buffer_put_cstring(reply, id->comment);
        count++;
    }
    unsigned char *p = buffer_ptr(reply) + count_at;
    p[0] = static_cast<unsigned char>(count >> 24);
    p[1] = static_cast<unsigned char>(count >> 16);
    p[2] = static_cast<unsigned char>(count >> 8);
    p[3] = static_cast<unsigned char>(count);
}

// The monotonic time at which a key added at now with these constraints expires; 0 for never.
static int64_t expiry_of(const Constraints *c, int64_t now)
{
    if (!c->has_lifetime && default_lifetime == 0)
        return 0;
    uint32_t seconds = c->has_lifetime ? c->lifetime : default_lifetime;
    return now + static_cast<int64_t>(seconds) * 1000;
}

// Appends a new identity at the end of the version's table.
static void table_append(int version, Identity *id)
{
    IdentityTable *tab = &tables[version - 1];
    id->prev = tab->last;
    id->next = nullptr;
    (tab->last != nullptr ? tab->last->next : tab->first) = id;
    tab->last = id;
    tab->count++;
    indexes[version - 1].emplace(blob_view(id->blob, id->blob_len), id);
}

// Adds an identity. A key already held keeps its first comment; a constrained add of
// it replaces its whole set of constraints with the request's.
void process_add_identity(Buffer *request, Buffer *reply, int version, int constrained, const RequestContext *ctx)
{
    identity_table_for(version);
    Key *key = version == 1 ? rsa1_get_private_key(request) : key_get_private2(request);
    if (key == nullptr) {
        error("process_add_identity: key refused");
        reply_status(reply, 0);
        return;
    }
    uint32_t clen;
    char *comment = buffer_get_string(request, &clen);
    Constraints c = {0, 0, 0, nullptr};
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    int parsed = comment != nullptr && (!constrained || constraints_parse(request, &c));
    // A protocol 1 key answers challenges, which name no destination: it cannot be restricted to one.
    if (parsed && version == 1 && c.dest != nullptr) {
        error("process_add_identity: destination constraints for a protocol 1 key");
        parsed = 0;
    }
    if (!parsed || (blen = index_blob(key, version, &blob)) == 0) {
        key_free(key);
        if (comment != nullptr)
            xfree(comment);
        if (c.dest != nullptr)
            dest_free(c.dest);
        reply_status(reply, 0);
        return;
    }
    Identity *held = find_indexed(version, blob, blen);
    if (held != nullptr) {
        if (constrained) {
            set_expiry(held, expiry_of(&c, ctx->now));
            held->confirm = c.confirm;
            if (held->dest != nullptr)
                dest_free(held->dest);
            held->dest = c.dest;
        }
        key_free(key);
        xfree(comment);
        xfree(blob);
    } else {
        Identity *id = static_cast<Identity *>(xmalloc(sizeof(Identity)));
        *id = {key, comment, blob, blen, key_fingerprint(key), 0, c.confirm, c.dest, nullptr, nullptr, -1};
        table_append(version, id);
        set_expiry(id, expiry_of(&c, ctx->now));
    }
    reply_status(reply, 1);
}

int identity_add_token_key(Key *key, const char *comment, const Constraints *c, int64_t now, int provider)
{
    unsigned char *blob = nullptr;
    uint32_t blen = index_blob(key, 2, &blob);
    if (blen == 0 || find_indexed(2, blob, blen) != nullptr) {
        key_free(key);
        if (blob != nullptr)
            xfree(blob);
        if (c->dest != nullptr)
            dest_free(c->dest);
        return 0;
    }
    size_t clen = strlen(comment);
    char *copy = static_cast<char *>(xmalloc(static_cast<uint32_t>(clen + 1)));
    memcpy(copy, comment, clen + 1);
    Identity *id = static_cast<Identity *>(xmalloc(sizeof(Identity)));
    *id = {key, copy, blob, blen, key_fingerprint(key), 0, c->confirm, c->dest, nullptr, nullptr, provider};
    table_append(2, id);
    set_expiry(id, expiry_of(c, now));
    return 1;
}

int identity_remove_provider(int provider)
{
    int removed = 0;
    Identity *next = nullptr;
    for (Identity *id = identity_table_for(2)->first; id != nullptr; id = next) {
        next = id->next;
        if (id->provider == provider) {
            table_remove(2, id);
            removed++;
        }
    }
    return removed;
}

int identity_provider_keys(int provider)
{
    int n = 0;
    for (const Identity *id = identity_table_for(2)->first; id != nullptr; id = id->next)
        n += id->provider == provider;
    return n;
}

// Removes the identity named by the request; the others keep their order.
void process_remove_identity(Buffer *request, Buffer *reply, int version)
{
    Identity *id = nullptr;
    if (version == 1) {
        Key *key = rsa1_get_public_key(request);
        if (key != nullptr) {
            id = identity_find(key, 1);
            key_free(key);
        }
    } else {
        uint32_t blen;
        char *blob = buffer_get_string(request, &blen);
        if (blob != nullptr) {
            id = identity_find_blob(reinterpret_cast<unsigned char *>(blob), blen);
            xfree(blob);
        }
    }
    if (id != nullptr)
        table_remove(version, id);
    reply_status(reply, id != nullptr);
}

// Empties the version's table.
void process_remove_all_identities(Buffer *, Buffer *reply, int version)
{
    identity_table_for(version);
    table_release(version);
    reply_status(reply, 1);
}

// Whether the identity may sign data on this connection, and for which destination.
static int sign_permitted(const Identity *id, const RequestContext *ctx, const unsigned char *data, uint32_t dlen,
                          DestUse *use)
{
    use->host_key = nullptr;
    use->host = nullptr;
    const SessionState *s = ctx->session;
    if (!session_is_bound(s))
        return 1;
    if (s->count > 0)
        use->host_key = s->bindings[s->count - 1].host_key;
    if (id->dest == nullptr)
        return 1;
    return dest_sign_permitted(id->dest, s, data, dlen, id->blob, id->blob_len, use);
}

// Signs the data with the held protocol 2 key named by the blob, as the flags ask; a
// key added with confirm is used only once the user has allowed this request. A key
// on a token is signed with by its helper: the request waits (REQUEST_TOKEN) and is
// served again with the token's answer.
int process_sign_request(Buffer *request, Buffer *reply, RequestContext *ctx)
{
    uint32_t blen = 0, dlen = 0, flags = 0;
    unsigned char *signature = nullptr;
    uint32_t slen = 0;
    int ok = -1;
    int status = REQUEST_DONE;
    char *blob = buffer_get_string(request, &blen);
    char *data = blob != nullptr ? buffer_get_string(request, &dlen) : nullptr;
    if (data != nullptr && buffer_get_int(request, &flags)) {
        const unsigned char *udata = reinterpret_cast<unsigned char *>(data);
        Identity *id = identity_find_blob(reinterpret_cast<unsigned char *>(blob), blen);
        DestUse use;
        if (id != nullptr && !sign_permitted(id, ctx, udata, dlen, &use)) {
            id = nullptr;
        }
        if (ctx->token_result >= 0) {
            // The token has answered this very request (allowed before, if it had to be).
            if (id != nullptr && id->provider >= 0)
                ok = provider_sign_finish(ctx->token_result, id->key, flags, &signature, &slen);
            if (ok == 0)
                identity_log_use(id, ctx, &use);
        } else if (id != nullptr && id->confirm && ctx->confirm_answer == CONFIRM_NOT_ASKED) {
            ctx->confirm_key = id->key;
            ctx->confirm_comment = id->comment;
            ctx->confirm_fingerprint = id->fingerprint;
            ctx->confirm_host_key = use.host_key;
            ctx->confirm_host = use.host;
            status = REQUEST_CONFIRM;
        } else if (id != nullptr && (!id->confirm || ctx->confirm_answer == CONFIRM_ALLOWED)) {
            if (id->provider >= 0) {
                ctx->token_op =
                    provider_sign_start(id->provider, id->key, id->blob, id->blob_len, udata, dlen, flags, ctx->now);
                if (ctx->token_op >= 0)
                    status = REQUEST_TOKEN;
            } else {
                ok = key_sign(id->key, &signature, &slen, udata, dlen, flags);
                if (ok == 0)
                    identity_log_use(id, ctx, &use);
            }
        }
    }
    // A token's answer is used once, whatever became of the key meanwhile.
    if (ctx->token_result >= 0)
        provider_op_abandon(ctx->token_result);
    if (status == REQUEST_DONE) {
        if (ok == 0) {
            buffer_put_char(reply, SSH2_AGENT_SIGN_RESPONSE);
            buffer_put_string(reply, signature, slen);
        } else {
            buffer_put_char(reply, SSH_AGENT_FAILURE);
        }
    }
    if (data != nullptr)
        buffer_free_string(data, dlen);
    if (blob != nullptr)
        xfree(blob);
    if (signature != nullptr)
        xfree(signature);
    return status;
}
