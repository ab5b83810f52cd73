// Feeds arbitrary bytes to the agent's request path as a client connection would send
// them: frames are taken from the input, handled (held requests are answered as the
// loop would: a confirmation in turn refused and allowed, a delay by moving the clock
// to its end) and their replies framed. Time moves a second per request, so lifetimes
// run out. Every run starts from an empty, unlocked agent.
#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "identity.h"
#include "lock.h"
#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    Buffer input, output;
    buffer_init(&input);
    buffer_init(&output);
    buffer_append(&input, data, static_cast<uint32_t>(size));
    int64_t now = 1000;
    int answer = CONFIRM_REFUSED;
    uint32_t frame_size;
    while (request_take_frame(&input, &frame_size) == FRAME_READY) {
        RequestContext ctx = request_context(now);
        int status = request_handle(&input, frame_size, &output, &ctx);
        while (status != REQUEST_DONE) {
            if (status == REQUEST_WAIT)
                now = ctx.wait_until;
            int next_answer = status == REQUEST_CONFIRM ? answer : CONFIRM_NOT_ASKED;
            if (status == REQUEST_CONFIRM)
                answer = -answer;
            ctx = request_context(now);
            ctx.confirm_answer = next_answer;
            status = request_handle(&input, frame_size, &output, &ctx);
        }
        // The loop writes replies out; here they are only dropped.
        buffer_clear(&output);
        now += 1000;
    }
    request_expire(now);
    buffer_free(&input);
    buffer_free(&output);
    identity_tables_init();
    lock_wipe(&agent_lock);
    default_lifetime = 0;
    return 0;
}
