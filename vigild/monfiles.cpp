// Monitor files and their move aside at every start cycle.
#include "monfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "monitor.h"
#include "samehost.h"
#include "vigild.h"

// Unlinks one host file unless the host is still monitored.
void remove_host_file(const char *directory, const char *host, bool check_monitored)
{
    std::string path = std::string(directory) + "/" + host;
    if (check_monitored && list_find_host(watch_list, host, false)) {
        log_line(LOG_DEBUG, "Not unlinking %s--host still monitored.", path.c_str());
        return;
    }
    if (unlink(path.c_str()) < 0)
        log_line(LOG_WARNING, "unlink (%s): %s", path.c_str(), strerror(errno));
    else
        log_line(LOG_DEBUG, "Unlinked %s", path.c_str());
}

// Creates the directory when it is missing or not a directory.
static void ensure_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        if (errno != ENOENT)
            log_fatal("stat (%s): %s", path, strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        return;
    }
    if (mkdir(path, 0700) < 0)
        log_fatal("mkdir (%s): %s", path, strerror(errno));
}

// Moves the files of the last cycle aside.
void migrate_monitor_files()
{
    ensure_directory(SM_DIR);
    ensure_directory(SM_BAK_DIR);
    DIR *dir = opendir(SM_DIR);
    if (!dir)
        log_fatal("opendir (%s): %s", SM_DIR, strerror(errno));
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        std::string from = std::string(SM_DIR "/") + de->d_name;
        std::string to = std::string(SM_BAK_DIR "/") + de->d_name;
        if (rename(from.c_str(), to.c_str()) < 0)
            log_fatal("rename (%s to %s): %s", SM_DIR, SM_BAK_DIR, strerror(errno));
    }
    if (closedir(dir) < 0)
        log_line(LOG_WARNING, "closedir (%s): %s", SM_DIR, strerror(errno));
}

// Turns every file left in the backup directory into a pending notification.
void load_pending_notifies()
{
    DIR *dir = opendir(SM_BAK_DIR);
    if (!dir) {
        int err = errno;
        perror("opendir");
        exit(err);
    }
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        if (same_host(de->d_name, local_name) || same_host(de->d_name, "localhost")) {
            log_line(LOG_DEBUG, "We're on our own notify list?!?");
            std::string path = std::string(SM_BAK_DIR "/") + de->d_name;
            if (unlink(path.c_str()) < 0)
                log_line(LOG_WARNING, "unlink(%s): %s", path.c_str(), strerror(errno));
            continue;
        }
        watch_entry *e = entry_new(local_name, de->d_name, -1);
        e->kind = PENDING_NOTIFY;
        list_push_front(&pending_list, e);
    }
    if (closedir(dir) < 0) {
        perror("closedir");
        exit(1);
    }
}
