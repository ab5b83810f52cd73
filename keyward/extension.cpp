// The extensions the agent understands.
#include "extension.h"

#include <string.h>

#include "agent.h"
#include "bufaux.h"
#include "log.h"
#include "session.h"
#include "xmalloc.h"

// Reads an extension name from the request and answers it: a query gets the names in this list
// back as successive strings, a binding goes to session_bind if the connection has a session, and
// other names get a failure reply. Listing a name here only advertises it; process_extension needs
// its own branch to serve it.
static const char *const EXTENSIONS[] = {"query", "session-bind@openssh.com"};

// A binding is kept per connection; a request without one to keep it in is refused.
static int bind_session(Buffer *request, RequestContext *ctx)
{
    if (ctx->session == nullptr)
        return 0;
    return session_bind(ctx->session, request);
}

void process_extension(Buffer *request, Buffer *reply, RequestContext *ctx)
{
    uint32_t len;
    char *name = buffer_get_string(request, &len);
    if (name == nullptr) {
        reply_status(reply, 0);
        return;
    }
    // strcmp stops at a zero byte but len counts past it: "query" followed by a zero byte and "x"
    // has len 7 and strlen 5, so it is not taken for the query.
    if (strlen(name) == len && strcmp(name, "query") == 0) {
        buffer_put_char(reply, SSH_AGENT_EXTENSION_RESPONSE);
        buffer_put_cstring(reply, "query");
        for (const char *ext : EXTENSIONS)
            buffer_put_cstring(reply, ext);
    } else if (strlen(name) == len && strcmp(name, "session-bind@openssh.com") == 0) {
        reply_status(reply, bind_session(request, ctx));
    } else {
        char shown[LOG_NAME_SHOWN];
        log_visible(shown, sizeof shown, name, len);
        error("process_extension: unsupported extension \"%s\"", shown);
        reply_status(reply, 0);
    }
    xfree(name);
}
