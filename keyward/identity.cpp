// Identity tables and the protocol 2 request handlers (list, add, remove, sign are
// shared with protocol 1, whose key layouts live in protocol1).
#include "identity.h"

#include <string.h>

#include "agent.h"
#include "bufaux.h"
#include "constraint.h"
#include "log.h"
#include "protocol1.h"
#include "provider.h"
#include "rsa.h"
#include "xmalloc.h"

static IdentityTable tables[2];
uint32_t default_lifetime = 0;

// Releases what one identity owns and clears its place.
static void identity_release(Identity *id)
{
    key_free(id->key);
    xfree(id->comment);
    if (id->blob != nullptr)
        xfree(id->blob);
    memset(id, 0, sizeof *id);
}

// Releases every identity of a table.
static void table_release(IdentityTable *tab)
{
    for (int i = 0; i < tab->count; i++)
        identity_release(&tab->entries[i]);
    tab->count = 0;
}

// Takes the identity at idx out of its table; the others keep their order.
static void table_remove(IdentityTable *tab, int idx)
{
    identity_release(&tab->entries[idx]);
    if (tab->count < 1)
        fatal("process_remove_identity: internal error: tab->nentries %d", tab->count);
    memmove(&tab->entries[idx], &tab->entries[idx + 1], static_cast<size_t>(tab->count - idx - 1) * sizeof(Identity));
    memset(&tab->entries[tab->count - 1], 0, sizeof(Identity));
    tab->count--;
}

// Both tables empty; storage of earlier entries is released.
void identity_tables_init()
{
    for (auto &tab : tables) {
        table_release(&tab);
        if (tab.entries != nullptr)
            xfree(tab.entries);
        tab.entries = nullptr;
    }
}

// The table of a protocol version.
IdentityTable *identity_table_for(int version)
{
    if (version != 1 && version != 2)
        fatal("internal error, bad protocol version %d", version);
    return &tables[version - 1];
}

// First stored key equal to key.
Key *lookup_identity(const Key *key, int *index, int version)
{
    IdentityTable *tab = identity_table_for(version);
    for (int i = 0; i < tab->count; i++) {
        if (key_equal(tab->entries[i].key, key)) {
            if (index != nullptr)
                *index = i;
            return tab->entries[i].key;
        }
    }
    return nullptr;
}

// The stored blob bytes are what clients send back, so the usual lookup compares
// bytes and builds no key; a blob spelled otherwise ("rsa", extra zero bytes) still
// names its key by value.
int lookup_identity_blob(const unsigned char *blob, uint32_t length)
{
    IdentityTable *tab = identity_table_for(2);
    for (int i = 0; i < tab->count; i++) {
        const Identity *id = &tab->entries[i];
        if (id->blob_len == length && memcmp(id->blob, blob, length) == 0)
            return i;
    }
    Key *key = key_from_blob(blob, length);
    if (key == nullptr)
        return -1;
    int idx = -1;
    if (lookup_identity(key, &idx, 2) == nullptr)
        idx = -1;
    key_free(key);
    return idx;
}

// Removal runs from the end so that positions still to be visited do not move.
void identity_expire(int64_t now)
{
    for (auto &tab : tables) {
        for (int i = tab.count; i-- > 0;) {
            if (tab.entries[i].expire_at != 0 && tab.entries[i].expire_at <= now)
                table_remove(&tab, i);
        }
    }
}

int64_t identity_next_expiry()
{
    int64_t next = 0;
    for (const auto &tab : tables) {
        for (int i = 0; i < tab.count; i++) {
            int64_t at = tab.entries[i].expire_at;
            if (at != 0 && (next == 0 || at < next))
                next = at;
        }
    }
    return next;
}

// Lists the version's identities with their comments.
void process_request_identities(Buffer *, Buffer *reply, int version)
{
    IdentityTable *tab = identity_table_for(version);
    buffer_put_char(reply, version == 1 ? SSH_AGENT_RSA_IDENTITIES_ANSWER : SSH2_AGENT_IDENTITIES_ANSWER);
    buffer_put_int(reply, static_cast<uint32_t>(tab->count));
    for (int i = 0; i < tab->count; i++) {
        const Identity *id = &tab->entries[i];
        if (id->key->type == KEYTYPE_RSA1)
            rsa1_put_public_key(reply, id->key);
        else
            buffer_put_string(reply, id->blob, id->blob_len);
        buffer_put_cstring(reply, id->comment);
    }
}

// The monotonic time at which a key added at now with these constraints expires; 0 for never.
static int64_t expiry_of(const Constraints *c, int64_t now)
{
    if (!c->has_lifetime && default_lifetime == 0)
        return 0;
    uint32_t seconds = c->has_lifetime ? c->lifetime : default_lifetime;
    return now + static_cast<int64_t>(seconds) * 1000;
}

// Adds an identity. A key already held keeps its first comment; a constrained add of
// it replaces its whole set of constraints with the request's.
void process_add_identity(Buffer *request, Buffer *reply, int version, int constrained, const RequestContext *ctx)
{
    IdentityTable *tab = identity_table_for(version);
    Key *key = version == 1 ? rsa1_get_private_key(request) : key_get_private2(request);
    if (key == nullptr) {
        reply_status(reply, 0);
        return;
    }
    uint32_t clen;
    char *comment = buffer_get_string(request, &clen);
    Constraints c = {0, 0, 0};
    if (comment == nullptr || (constrained && !constraints_parse(request, &c))) {
        key_free(key);
        if (comment != nullptr)
            xfree(comment);
        reply_status(reply, 0);
        return;
    }
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    if (version == 2 && key_to_blob(key, &blob, &blen) == 0) {
        key_free(key);
        xfree(comment);
        reply_status(reply, 0);
        return;
    }
    int idx;
    if (lookup_identity(key, &idx, version) != nullptr) {
        if (constrained) {
            tab->entries[idx].expire_at = expiry_of(&c, ctx->now);
            tab->entries[idx].confirm = c.confirm;
        }
        key_free(key);
        xfree(comment);
        if (blob != nullptr)
            xfree(blob);
    } else {
        tab->entries =
            static_cast<Identity *>(xrealloc(tab->entries, static_cast<uint32_t>((tab->count + 1) * sizeof(Identity))));
        tab->entries[tab->count] = {key, comment, blob, blen, expiry_of(&c, ctx->now), c.confirm, -1};
        tab->count++;
    }
    reply_status(reply, 1);
}

int identity_add_token_key(Key *key, const char *comment, const Constraints *c, int64_t now, int provider)
{
    IdentityTable *tab = identity_table_for(2);
    unsigned char *blob = nullptr;
    uint32_t blen = 0;
    if (lookup_identity(key, nullptr, 2) != nullptr || key_to_blob(key, &blob, &blen) == 0) {
        key_free(key);
        return 0;
    }
    size_t clen = strlen(comment);
    char *copy = static_cast<char *>(xmalloc(static_cast<uint32_t>(clen + 1)));
    memcpy(copy, comment, clen + 1);
    tab->entries =
        static_cast<Identity *>(xrealloc(tab->entries, static_cast<uint32_t>((tab->count + 1) * sizeof(Identity))));
    tab->entries[tab->count] = {key, copy, blob, blen, expiry_of(c, now), c->confirm, provider};
    tab->count++;
    return 1;
}

int identity_remove_provider(int provider)
{
    IdentityTable *tab = identity_table_for(2);
    int removed = 0;
    for (int i = tab->count; i-- > 0;) {
        if (tab->entries[i].provider == provider) {
            table_remove(tab, i);
            removed++;
        }
    }
    return removed;
}

int identity_provider_keys(int provider)
{
    const IdentityTable *tab = identity_table_for(2);
    int n = 0;
    for (int i = 0; i < tab->count; i++)
        n += tab->entries[i].provider == provider;
    return n;
}

// Removes the identity named by the request; the others keep their order.
void process_remove_identity(Buffer *request, Buffer *reply, int version)
{
    int idx = -1;
    if (version == 1) {
        Key *key = rsa1_get_public_key(request);
        if (key != nullptr) {
            if (lookup_identity(key, &idx, 1) == nullptr)
                idx = -1;
            key_free(key);
        }
    } else {
        uint32_t blen;
        char *blob = buffer_get_string(request, &blen);
        if (blob != nullptr) {
            idx = lookup_identity_blob(reinterpret_cast<unsigned char *>(blob), blen);
            xfree(blob);
        }
    }
    if (idx >= 0)
        table_remove(identity_table_for(version), idx);
    reply_status(reply, idx >= 0);
}

// Empties the version's table.
void process_remove_all_identities(Buffer *, Buffer *reply, int version)
{
    table_release(identity_table_for(version));
    reply_status(reply, 1);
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
        int idx = lookup_identity_blob(reinterpret_cast<unsigned char *>(blob), blen);
        const Identity *id = idx >= 0 ? &identity_table_for(2)->entries[idx] : nullptr;
        if (ctx->token_result >= 0) {
            // The token has answered this very request (allowed before, if it had to be).
            if (id != nullptr && id->provider >= 0)
                ok = provider_sign_finish(ctx->token_result, id->key, flags, &signature, &slen);
        } else if (id != nullptr && id->confirm && ctx->confirm_answer == CONFIRM_NOT_ASKED) {
            ctx->confirm_key = id->key;
            ctx->confirm_comment = id->comment;
            status = REQUEST_CONFIRM;
        } else if (id != nullptr && (!id->confirm || ctx->confirm_answer == CONFIRM_ALLOWED)) {
            const unsigned char *d = reinterpret_cast<unsigned char *>(data);
            if (id->provider < 0)
                ok = key_sign(id->key, &signature, &slen, d, dlen, flags);
            else if ((ctx->token_op = provider_sign_start(id->provider, id->key, id->blob, id->blob_len, d, dlen,
                                                          flags, ctx->now)) >= 0)
                status = REQUEST_TOKEN;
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
