// The provider allow-list.
#include "allowlist.h"

#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "xmalloc.h"

const char *provider_patterns = DEFAULT_PROVIDER_PATTERNS;
int provider_patterns_given = 0;

// Each pattern is cut out of the list into a bounded area; one too long for it matches nothing.
int allowlist_match(const char *patterns, const char *path)
{
    const char *p = patterns;
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        char pattern[PATH_MAX];
        if (len > 0 && len < sizeof pattern) {
            memcpy(pattern, p, len);
            pattern[len] = '\0';
            if (fnmatch(pattern, path, 0) == 0)
                return 1;
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return 0;
}

char *allowlist_real_path(const char *path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return nullptr;
    size_t len = strlen(resolved);
    char *copy = static_cast<char *>(xmalloc(static_cast<uint32_t>(len + 1)));
    memcpy(copy, resolved, len + 1);
    return copy;
}
