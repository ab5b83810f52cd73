// The token helper: the keyward binary started again by the agent in helper mode
// (the only argument HELPER_MODE_ARGUMENT, its socket on HELPER_FD), one process per
// provider. It alone loads the PKCS#11 library, logs in and holds the session; the
// agent never maps provider code and keeps no token handle. The helper answers one
// HELPER_LOAD, then HELPER_SIGN requests, and ends when the agent closes the socket.
#pragma once

constexpr const char *HELPER_MODE_ARGUMENT = "--pkcs11-helper";
constexpr int HELPER_FD = 3;
// The helper's process name, as ps and /proc show it.
constexpr const char *HELPER_PROCESS_NAME = "keyward-pkcs11";

// Serves the agent on fd until it closes the socket; returns the exit status.
int pkcs11_helper_main(int fd);
