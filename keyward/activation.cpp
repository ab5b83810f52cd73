// Socket activation through the service manager's own library.
#include "activation.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>

// The bound name of a Unix-domain socket, or an empty text.
static void socket_name(int fd, char *path, size_t path_size)
{
    if (path == nullptr || path_size == 0)
        return;
    path[0] = '\0';
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1 ||
        len <= offsetof(struct sockaddr_un, sun_path) || addr.sun_path[0] == '\0')
        return;
    size_t name_len = strnlen(addr.sun_path, len - offsetof(struct sockaddr_un, sun_path));
    if (name_len >= path_size)
        return;
    memcpy(path, addr.sun_path, name_len);
    path[name_len] = '\0';
}

// sd_listen_fds checks LISTEN_PID against this process, marks the descriptors
// close-on-exec and, asked to, unsets the variables.
int activation_listener(char *path, size_t path_size)
{
    if (path != nullptr && path_size > 0)
        path[0] = '\0';
    int count = sd_listen_fds(1);
    if (count < 0) {
        errno = -count;
        return ACTIVATION_REFUSED;
    }
    if (count == 0)
        return ACTIVATION_NONE;
    int fd = SD_LISTEN_FDS_START;
    int is_listener = count == 1 ? sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) : 0;
    if (is_listener <= 0) {
        for (int i = 0; i < count; i++)
            close(SD_LISTEN_FDS_START + i);
        errno = is_listener < 0 ? -is_listener : (count == 1 ? ENOTSOCK : E2BIG);
        return ACTIVATION_REFUSED;
    }
    socket_name(fd, path, path_size);
    return fd;
}
