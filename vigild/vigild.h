// vigild: the host status monitor of the NSM protocol. This header holds the
// constants and the process-wide state that several modules read; each value
// is defined in the module named beside it.
#pragma once

#include <cstdint>

// Program numbers and paths of the status monitor.
constexpr int SM_PROG = 100024;
constexpr int SM_VERS = 1;
constexpr int NLM_PROG = 100021;
constexpr int SM_MAXSTRLEN = 1024;

#define NSM_DIR "/var/lib/nfs"
#define SM_DIR NSM_DIR "/sm"
#define SM_BAK_DIR NSM_DIR "/sm.bak"
#define STATE_FILE NSM_DIR "/state"

// Bits of run_flags.
constexpr unsigned FLAG_NO_DAEMON = 1;
constexpr unsigned FLAG_LOG_STDERR = 2;

// Start-up and service loop (vigild.cpp, svc_run.cpp).
extern unsigned int run_flags;
extern uint16_t cycle_count;
extern volatile int restart_requested;
extern const char *program_name;
extern const char *version_text;

// State number (state.cpp).
extern uint32_t local_state;
extern char *local_name;
