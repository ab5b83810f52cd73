// The pieces every request handler shares.
#include "handler.h"

#include "agent.h"
#include "bufaux.h"

// Nothing asked, nothing to wait for.
RequestContext request_context(int64_t now)
{
    RequestContext ctx;
    ctx.now = now;
    ctx.confirm_answer = CONFIRM_NOT_ASKED;
    ctx.confirm_key = nullptr;
    ctx.confirm_comment = nullptr;
    ctx.confirm_fingerprint = nullptr;
    ctx.confirm_host_key = nullptr;
    ctx.confirm_host = nullptr;
    ctx.wait_until = 0;
    ctx.session = nullptr;
    ctx.client = nullptr;
    ctx.token_op = -1;
    ctx.token_result = -1;
    return ctx;
}

// The fixed status replies.
void reply_status(Buffer *reply, int success)
{
    buffer_put_char(reply, success ? SSH_AGENT_SUCCESS : SSH_AGENT_FAILURE);
}
