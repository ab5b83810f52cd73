// The agent's seam to what the system tells about other processes (/proc).
#pragma once

#include <sys/types.h>

#include <cstddef>

// The path of the executable of process pid ("/proc/PID/exe", without a " (deleted)"
// mark) in a new block the caller releases with xfree, or nullptr when it cannot be read.
char *proc_program(pid_t pid);

// The name (the command name the kernel keeps, at most 15 bytes) and real uid of
// process pid from "/proc/PID/status", which stays readable for processes that are
// not dumpable; 1 on success, 0 when there is no such process.
int proc_name_uid(pid_t pid, char *name, size_t size, uid_t *uid);
