// Key constraints of a constrained add: what follows the key and comment, up to the
// end of the frame.
#pragma once

#include <cstdint>

#include "buffer.h"

// Constraint codes.
constexpr unsigned int SSH_AGENT_CONSTRAIN_LIFETIME = 1;     // uint32 seconds
constexpr unsigned int SSH_AGENT_CONSTRAIN_CONFIRM = 2;      // no data
constexpr unsigned int SSH_AGENT_CONSTRAIN_EXTENSION = 255;  // string name, then its own data

struct Constraints {
    int has_lifetime;
    uint32_t lifetime;  // seconds, when has_lifetime
    int confirm;
};

// Reads constraints until the request ends: 1 with *out filled; 0 for an unknown
// constraint code, any extension constraint or a field cut short.
int constraints_parse(Buffer *request, Constraints *out);
