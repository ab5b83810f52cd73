// Process queries through /proc.
#include "proc.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "xmalloc.h"

// Both queries read a pid's /proc entry afresh on each call and keep no state: one resolves the
// exe link, the other scans the status text.
char *proc_program(pid_t pid)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[4096];
    // readlink adds no terminator, so one byte of path is kept back for it.
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return nullptr;
    path[n] = '\0';
    static const char DELETED[] = " (deleted)";
    size_t len = static_cast<size_t>(n);
    // "/usr/bin/x (deleted)" has 20 bytes and the mark 10, so the cut falls at path[10]; the
    // strict > keeps a path from becoming empty.
    if (len > sizeof DELETED - 1 && strcmp(path + len - (sizeof DELETED - 1), DELETED) == 0)
        path[len - (sizeof DELETED - 1)] = '\0';
    len = strlen(path);
    char *copy = static_cast<char *>(xmalloc(static_cast<uint32_t>(len) + 1));
    memcpy(copy, path, len + 1);
    return copy;
}

int proc_name_uid(pid_t pid, char *name, size_t size, uid_t *uid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[256];
    int have_name = 0, have_uid = 0;
    while ((!have_name || !have_uid) && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Name:\t", 6) == 0) {
            line[strcspn(line, "\n")] = '\0';
            snprintf(name, size, "%s", line + 6);
            have_name = 1;
        } else if (strncmp(line, "Uid:\t", 5) == 0) {
            unsigned long real = 0;
            // The line lists real, effective, saved and filesystem uid; %lu stops after the first,
            // so "1000\t0\t0\t0" gives 1000.
            have_uid = sscanf(line + 5, "%lu", &real) == 1;
            *uid = static_cast<uid_t>(real);
        }
    }
    fclose(f);
    // On 0, name or *uid may already have been written.
    return have_name && have_uid;
}
