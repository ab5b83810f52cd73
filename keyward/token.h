// Keys on hardware tokens: the add (20, and 26 with constraints) and remove (21)
// requests of a PKCS#11 provider, and the upkeep that keeps the identity table and
// the token helpers in step (a helper that ended takes its keys with it; a provider
// left without keys is unloaded).
#pragma once

#include "buffer.h"
#include "handler.h"

// string provider path, string PIN[, constraints]. The path is checked against the
// allow-list before anything is started; the provider is then loaded in a helper
// (REQUEST_TOKEN: the request is handled again with ctx->token_result once the helper
// has answered) and every usable key (RSA of 2048 bits or more, ECDSA on P-256, P-384,
// P-521) becomes an identity with the path as its comment. The PIN is wiped after use.
int process_add_smartcard_key(Buffer *request, Buffer *reply, int constrained, RequestContext *ctx);

// string provider path, string PIN (unused): drops the provider's keys and unloads it.
void process_remove_smartcard_key(Buffer *request, Buffer *reply);

// Drops the identities of providers that are no longer loaded and unloads loaded
// providers that have no identity left. Cheap when no provider was ever loaded.
void token_tidy();

// The process descriptor of provider id became readable: collects its helper (1) and
// drops its keys, or 0 when it has not ended after all.
int token_helper_ended(int id);
