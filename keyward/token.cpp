// Smartcard requests and the upkeep of token identities.
#include "token.h"

#include <string.h>

#include <cerrno>

#include "allowlist.h"
#include "bufaux.h"
#include "constraint.h"
#include "identity.h"
#include "log.h"
#include "provider.h"
#include "xmalloc.h"

// 1 when the request came over a bound connection (one that ssh has bound to a session:
// forwarded, or used by ssh itself), which may add providers only when -P named them
// explicitly.
static int request_is_forwarded(const RequestContext *ctx)
{
    return session_is_bound(ctx->session);
}

// A key the agent signs with through a token: RSA of 2048 bits up to the cap, or ECDSA
// on one of its three curves (the only ones a blob can name).
static int usable_token_key(const Key *key)
{
    if (key->type == KEYTYPE_RSA)
        return key_bits(key) >= 2048 && key_bits(key) <= RSA_MAX_MODULUS_BITS;
    return key->type == KEYTYPE_ECDSA;
}

// The constraints of a constrained add, read afresh from their bytes: each key gets a
// set of its own (destination constraints are owned by their identity).
static int parse_constraints(const Buffer *bytes, Constraints *c)
{
    *c = {0, 0, 0, nullptr};
    if (bytes == nullptr)
        return 1;
    Buffer copy;
    buffer_init(&copy);
    buffer_append(&copy, buffer_ptr(bytes), buffer_len(bytes));
    int ok = constraints_parse(&copy, c);
    buffer_free(&copy);
    return ok;
}

// Turns the helper's blobs into identities; the number added.
static int add_provider_keys(int id, const Buffer *constraints, int64_t now)
{
    const Provider *p = provider_get(id);
    int added = 0;
    for (uint32_t i = 0; i < p->key_count; i++) {
        Key *key = key_from_blob(p->blobs[i], p->blob_lens[i]);
        Constraints c;
        if (key == nullptr || !usable_token_key(key) || !parse_constraints(constraints, &c)) {
            if (key != nullptr)
                key_free(key);
            continue;
        }
        added += identity_add_token_key(key, p->name, &c, now, id);
    }
    return added;
}

// Decides whether the provider may be loaded, then starts its helper: 1 with the load
// operation through *op.
static int start_add(const char *path, const char *pin, uint32_t pin_len, const RequestContext *ctx, int *op)
{
    if (request_is_forwarded(ctx) && !provider_patterns_given) {
        error("refusing PKCS#11 add of \"%s\": the connection is bound to a remote session", path);
        return 0;
    }
    char *real = allowlist_real_path(path);
    if (real == nullptr) {
        error("refusing PKCS#11 add of \"%s\": %s", path, strerror(errno));
        return 0;
    }
    int ok = 0;
    if (!allowlist_match(provider_patterns, real))
        error("refusing PKCS#11 add of \"%s\": %s is not an allowed provider", path, real);
    else if (provider_find(real) != -1)
        error("refusing PKCS#11 add of \"%s\": provider already loaded", path);
    else
        ok = provider_load_start(path, real, pin, pin_len, ctx->now, op) >= 0;
    xfree(real);
    return ok;
}

// The helper has answered the load: its keys become identities (none of them: the
// add fails and the provider is unloaded).
static int finish_add(const char *path, int op, const Buffer *constraints, int64_t now)
{
    int id = -1;
    if (!provider_load_finish(op, &id))
        return 0;
    if (add_provider_keys(id, constraints, now) > 0)
        return 1;
    error("provider %s: no key the agent can use and does not hold already", path);
    provider_unload(id);
    return 0;
}

int process_add_smartcard_key(Buffer *request, Buffer *reply, int constrained, RequestContext *ctx)
{
    uint32_t path_len = 0, pin_len = 0;
    char *path = buffer_get_string(request, &path_len);
    char *pin = path != nullptr ? buffer_get_string(request, &pin_len) : nullptr;
    int ok = pin != nullptr && path_len > 0 && strlen(path) == path_len;
    int status = REQUEST_DONE;
    // The constraints are checked once here, before anything is started.
    Buffer constraints;
    buffer_init(&constraints);
    if (ok && constrained) {
        buffer_append(&constraints, buffer_ptr(request), buffer_len(request));
        Constraints c;
        ok = parse_constraints(&constraints, &c);
        if (ok && c.dest != nullptr)
            dest_free(c.dest);
    }
    if (ok && ctx->token_result >= 0) {
        ok = finish_add(path, ctx->token_result, constrained ? &constraints : nullptr, ctx->now);
    } else if (ok) {
        ok = start_add(path, pin, pin_len, ctx, &ctx->token_op);
        if (ok)
            status = REQUEST_TOKEN;
    }
    buffer_free(&constraints);
    if (pin != nullptr)
        buffer_free_string(pin, pin_len);
    if (path != nullptr)
        xfree(path);
    if (status == REQUEST_DONE)
        reply_status(reply, ok);
    return status;
}

// The loaded provider a remove request names: by the path its keys carry, or by the library it resolves to.
static int find_named_provider(const char *path)
{
    int id = provider_find_name(path);
    if (id >= 0)
        return id;
    char *real = allowlist_real_path(path);
    if (real != nullptr) {
        id = provider_find(real);
        xfree(real);
    }
    return id;
}

void process_remove_smartcard_key(Buffer *request, Buffer *reply)
{
    uint32_t path_len = 0, pin_len = 0;
    char *path = buffer_get_string(request, &path_len);
    char *pin = path != nullptr ? buffer_get_string(request, &pin_len) : nullptr;
    int id = pin != nullptr ? find_named_provider(path) : -1;
    if (id >= 0) {
        identity_remove_provider(id);
        provider_unload(id);
    } else if (pin != nullptr) {
        error("PKCS#11 remove of \"%s\": provider not loaded", path);
    }
    if (pin != nullptr)
        buffer_free_string(pin, pin_len);
    if (path != nullptr)
        xfree(path);
    reply_status(reply, id >= 0);
}

// Identities of a provider that is gone go; a provider whose keys have all gone (removed,
// expired) is unloaded.
void token_tidy()
{
    if (!provider_any())
        return;
    for (int id = 0; id < provider_id_limit(); id++) {
        const Provider *p = provider_get(id);
        // A loading provider has no keys yet.
        if (p == nullptr || p->state == PROVIDER_LOADING)
            continue;
        if (p->state != PROVIDER_LOADED)
            identity_remove_provider(id);
        else if (identity_provider_keys(id) == 0)
            provider_unload(id);
    }
}

int token_helper_ended(int id)
{
    int was_loaded = 0;
    if (!provider_collect(id, &was_loaded))
        return 0;
    identity_remove_provider(id);
    return 1;
}
