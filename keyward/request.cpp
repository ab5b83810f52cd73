// Framing, lock checks and dispatch of one request.
#include "request.h"

#include <string.h>

#include "agent.h"
#include "bufaux.h"
#include "challenge.h"
#include "extension.h"
#include "identity.h"
#include "lock.h"
#include "log.h"
#include "provider.h"
#include "token.h"

// Scratch buffers reused from request to request, so that a request costs no
// allocation; wiped after each use over the bytes it wrote.
static Buffer body;
static Buffer reply;
static int scratch_ready = 0;

// Declared length, then the whole frame.
int request_take_frame(const Buffer *input, uint32_t *frame_size)
{
    uint32_t msg_len;
    if (!buffer_peek_int(input, &msg_len))
        return FRAME_INCOMPLETE;
    if (msg_len > AGENT_MAX_MESSAGE_LEN)
        return FRAME_TOO_LONG;
    if (buffer_len(input) - 4 < msg_len)
        return FRAME_INCOMPLETE;
    *frame_size = msg_len + 4;
    return FRAME_READY;
}

// Lock and unlock: a string passphrase. A wrong unlock makes the next attempt wait.
static int process_lock(Buffer *request, Buffer *out, int lock, RequestContext *ctx)
{
    if (!lock) {
        int64_t until = lock_unlock_wait(&agent_lock, ctx->now);
        if (until != 0 && agent_lock.locked) {
            ctx->wait_until = until;
            return REQUEST_WAIT;
        }
    }
    uint32_t len;
    char *pass = buffer_get_string(request, &len);
    int ok = 0;
    if (pass != nullptr) {
        const unsigned char *p = reinterpret_cast<unsigned char *>(pass);
        ok = lock ? lock_engage(&agent_lock, p, len) : lock_release(&agent_lock, p, len, ctx->now);
        buffer_free_string(pass, len);
    }
    reply_status(out, ok);
    return REQUEST_DONE;
}

// While locked a list shows no keys and every request that would use or change keys
// fails; only unlock is served.
static int locked_reply(unsigned int type, Buffer *out)
{
    switch (type) {
    case SSH_AGENTC_REQUEST_RSA_IDENTITIES:
    case SSH2_AGENTC_REQUEST_IDENTITIES:
        buffer_put_char(out, type == SSH_AGENTC_REQUEST_RSA_IDENTITIES ? SSH_AGENT_RSA_IDENTITIES_ANSWER
                                                                       : SSH2_AGENT_IDENTITIES_ANSWER);
        buffer_put_int(out, 0);
        return 1;
    case SSH_AGENTC_RSA_CHALLENGE:
    case SSH_AGENTC_ADD_RSA_IDENTITY:
    case SSH_AGENTC_REMOVE_RSA_IDENTITY:
    case SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES:
    case SSH2_AGENTC_SIGN_REQUEST:
    case SSH2_AGENTC_ADD_IDENTITY:
    case SSH2_AGENTC_REMOVE_IDENTITY:
    case SSH2_AGENTC_REMOVE_ALL_IDENTITIES:
    case SSH_AGENTC_LOCK:
    case SSH_AGENTC_ADD_RSA_ID_CONSTRAINED:
    case SSH2_AGENTC_ADD_ID_CONSTRAINED:
    case SSH_AGENTC_ADD_SMARTCARD_KEY:
    case SSH_AGENTC_REMOVE_SMARTCARD_KEY:
    case SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED: reply_status(out, 0); return 1;
    default: return 0;
    }
}

// Routes one request body (type byte, payload) to its handler.
static int dispatch(Buffer *request, Buffer *out, RequestContext *ctx)
{
    unsigned int type;
    if (!buffer_get_char(request, &type)) {
        reply_status(out, 0);
        return REQUEST_DONE;
    }
    if (agent_lock.locked && locked_reply(type, out))
        return REQUEST_DONE;
    switch (type) {
    case SSH_AGENTC_REQUEST_RSA_IDENTITIES: process_request_identities(request, out, 1, ctx); break;
    case SSH_AGENTC_RSA_CHALLENGE: return process_authentication_challenge(request, out, ctx);
    case SSH_AGENTC_ADD_RSA_IDENTITY: process_add_identity(request, out, 1, 0, ctx); break;
    case SSH_AGENTC_ADD_RSA_ID_CONSTRAINED: process_add_identity(request, out, 1, 1, ctx); break;
    case SSH_AGENTC_REMOVE_RSA_IDENTITY: process_remove_identity(request, out, 1); break;
    case SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES: process_remove_all_identities(request, out, 1); break;
    case SSH2_AGENTC_REQUEST_IDENTITIES: process_request_identities(request, out, 2, ctx); break;
    case SSH2_AGENTC_SIGN_REQUEST: return process_sign_request(request, out, ctx);
    case SSH2_AGENTC_ADD_IDENTITY: process_add_identity(request, out, 2, 0, ctx); break;
    case SSH2_AGENTC_ADD_ID_CONSTRAINED: process_add_identity(request, out, 2, 1, ctx); break;
    case SSH2_AGENTC_REMOVE_IDENTITY: process_remove_identity(request, out, 2); break;
    case SSH2_AGENTC_REMOVE_ALL_IDENTITIES: process_remove_all_identities(request, out, 2); break;
    case SSH_AGENTC_ADD_SMARTCARD_KEY: return process_add_smartcard_key(request, out, 0, ctx);
    case SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED: return process_add_smartcard_key(request, out, 1, ctx);
    case SSH_AGENTC_REMOVE_SMARTCARD_KEY: process_remove_smartcard_key(request, out); break;
    case SSH_AGENTC_LOCK: return process_lock(request, out, 1, ctx);
    case SSH_AGENTC_UNLOCK: return process_lock(request, out, 0, ctx);
    case SSH_AGENTC_EXTENSION: process_extension(request, out, ctx); break;
    default:
        error("Unknown message %d", static_cast<int>(type));
        reply_status(out, 0);
        break;
    }
    return REQUEST_DONE;
}

// Copies the frame's body out, so that a handler sees only the bytes of its own frame,
// and frames the reply; the frame is consumed once it is answered.
int request_handle(Buffer *input, uint32_t frame_size, Buffer *output, RequestContext *ctx)
{
    if (!scratch_ready) {
        buffer_init(&body);
        buffer_init(&reply);
        scratch_ready = 1;
    }
    identity_expire(ctx->now);
    buffer_append(&body, buffer_ptr(input) + 4, frame_size - 4);
    int status = dispatch(&body, &reply, ctx);
    // A token's answer is used by this one handling, whatever the handler made of it
    // (a request refused meanwhile, by the lock say, leaves no provider loaded for nobody).
    if (ctx->token_result >= 0)
        provider_op_abandon(ctx->token_result);
    // Keys removed or a helper found broken: the providers follow their keys.
    token_tidy();
    if (status == REQUEST_DONE) {
        // The frame may have carried a private key: its bytes do not stay behind in the
        // connection's buffer until that is reused or released.
        explicit_bzero(buffer_ptr(input), frame_size);
        buffer_consume(input, frame_size);
        buffer_put_int(output, buffer_len(&reply));
        buffer_append(output, buffer_ptr(&reply), buffer_len(&reply));
    }
    buffer_wipe_clear(&body);
    buffer_wipe_clear(&reply);
    return status;
}

int64_t request_next_deadline()
{
    int64_t keys = identity_next_expiry(), helpers = provider_next_deadline();
    if (keys == 0 || (helpers != 0 && helpers < keys))
        return helpers;
    return keys;
}

void request_expire(int64_t now)
{
    identity_expire(now);
    provider_expire(now);
    token_tidy();
}

void request_helper_service(int id, unsigned int events)
{
    provider_service(id, events);
    token_tidy();
}

int request_helper_ended(int id)
{
    return token_helper_ended(id);
}

void request_wipe()
{
    if (scratch_ready) {
        buffer_free(&body);
        buffer_free(&reply);
        scratch_ready = 0;
    }
    lock_wipe(&agent_lock);
}
