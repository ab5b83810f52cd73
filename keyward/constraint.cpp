// Constraint decoding; the agent knows lifetime and confirm and no extension.
#include "constraint.h"

#include "bufaux.h"
#include "log.h"

// A later lifetime replaces an earlier one; any constraint the agent cannot honour
// refuses the whole add, since storing the key without it would be weaker than asked.
int constraints_parse(Buffer *request, Constraints *out)
{
    out->has_lifetime = 0;
    out->lifetime = 0;
    out->confirm = 0;
    while (buffer_len(request) > 0) {
        unsigned int code;
        buffer_get_char(request, &code);
        switch (code) {
        case SSH_AGENT_CONSTRAIN_LIFETIME:
            if (!buffer_get_int(request, &out->lifetime))
                return 0;
            out->has_lifetime = 1;
            break;
        case SSH_AGENT_CONSTRAIN_CONFIRM: out->confirm = 1; break;
        case SSH_AGENT_CONSTRAIN_EXTENSION: error("process_add_identity: unsupported constraint extension"); return 0;
        default: error("process_add_identity: Unknown constraint type %d", static_cast<int>(code)); return 0;
        }
    }
    return 1;
}
