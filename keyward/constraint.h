// Key constraints of a constrained add: what follows the key and comment, up to the
// end of the frame.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "destination.h"

// Constraint codes.
constexpr unsigned int SSH_AGENT_CONSTRAIN_LIFETIME = 1;     // uint32 seconds
constexpr unsigned int SSH_AGENT_CONSTRAIN_CONFIRM = 2;      // no data
constexpr unsigned int SSH_AGENT_CONSTRAIN_EXTENSION = 255;  // string name, then its own data

struct Constraints {
    int has_lifetime;
    uint32_t lifetime;  // seconds, when has_lifetime
    int confirm;
    DestConstraints *dest;  // owned; nullptr when the key may go anywhere
};

// Reads constraints until the request ends: 1 with *out filled (the caller owns
// out->dest); 0 with nothing left owned for an unknown constraint code, an extension
// other than "restrict-destination-v00@openssh.com" (named in the log), a malformed
// one, or a field cut short.
int constraints_parse(Buffer *request, Constraints *out);
