// Whole transfers over descriptors that may return short counts.
#pragma once

#include <sys/types.h>

#include <cstddef>

using io_operation = ssize_t (*)(int fd, void *buffer, size_t count);

// Repeats operation (read or a write-like call) until count bytes are done; returns
// count, 0 at end of file (even after a partial transfer), or -1 on error.
ssize_t atomicio(io_operation operation, int fd, void *buffer, size_t count);

// A write with the read-like signature, for atomicio.
ssize_t write_operation(int fd, void *buffer, size_t count);
