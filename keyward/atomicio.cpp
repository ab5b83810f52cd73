// Whole transfers: retries interrupted and would-block calls at once.
#include "atomicio.h"

#include <unistd.h>

#include <cerrno>

// Loops until count bytes are transferred, end of file, or a real error.
ssize_t atomicio(io_operation operation, int fd, void *buffer, size_t count)
{
    char *p = static_cast<char *>(buffer);
    size_t pos = 0;
    while (pos < count) {
        ssize_t res = operation(fd, p + pos, count - pos);
        if (res == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (res == 0)
            return 0;
        pos += static_cast<size_t>(res);
    }
    return static_cast<ssize_t>(pos);
}

// write(2) under the read-like signature atomicio takes.
ssize_t write_operation(int fd, void *buffer, size_t count)
{
    return write(fd, buffer, count);
}
