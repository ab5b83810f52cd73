// Constraint decoding: lifetime, confirm and destination constraints.
#include "constraint.h"

#include <string.h>

#include "bufaux.h"
#include "log.h"
#include "xmalloc.h"

// The extension constraint: its name, then its data. 1 when it is one the agent honours.
static int parse_extension(Buffer *request, Constraints *out)
{
    uint32_t len;
    char *name = buffer_get_string(request, &len);
    if (name == nullptr)
        return 0;
    int ok = 0;
    if (strlen(name) == len && strcmp(name, "restrict-destination-v00@openssh.com") == 0) {
        if (out->dest != nullptr) {
            error("process_add_identity: restrict-destination-v00@openssh.com given twice");
        } else {
            out->dest = dest_parse(request);
            ok = out->dest != nullptr;
        }
    } else {
        char shown[LOG_NAME_SHOWN];
        error("process_add_identity: unsupported constraint extension \"%s\"",
              log_visible(shown, sizeof shown, name, len));
    }
    xfree(name);
    return ok;
}

// A later lifetime replaces an earlier one; any constraint the agent cannot honour
// refuses the whole add, since storing the key without it would be weaker than asked.
int constraints_parse(Buffer *request, Constraints *out)
{
    out->has_lifetime = 0;
    out->lifetime = 0;
    out->confirm = 0;
    out->dest = nullptr;
    int ok = 1;
    while (buffer_len(request) > 0) {
        unsigned int code;
        buffer_get_char(request, &code);
        switch (code) {
        case SSH_AGENT_CONSTRAIN_LIFETIME:
            ok = buffer_get_int(request, &out->lifetime);
            out->has_lifetime = ok;
            break;
        case SSH_AGENT_CONSTRAIN_CONFIRM: out->confirm = 1; break;
        case SSH_AGENT_CONSTRAIN_EXTENSION: ok = parse_extension(request, out); break;
        default:
            error("process_add_identity: Unknown constraint type %d", static_cast<int>(code));
            ok = 0;
            break;
        }
        if (!ok) {
            if (out->dest != nullptr)
                dest_free(out->dest);
            out->dest = nullptr;
            return 0;
        }
    }
    return 1;
}
