// Which PKCS#11 provider libraries the agent may load: a comma-separated list of
// shell patterns (-P), matched against the real path of a library after every
// symbolic link is resolved. A path outside the list is refused before anything of
// it is loaded.
#pragma once

// The list used when -P is not given: the system's library directories only.
constexpr const char *DEFAULT_PROVIDER_PATTERNS = "/usr/lib*/*,/usr/local/lib*/*";

// The patterns in force (DEFAULT_PROVIDER_PATTERNS unless -P named others).
extern const char *provider_patterns;
// 1 when -P was given: only then may a forwarded connection add providers.
extern int provider_patterns_given;

// 1 when path matches one of the comma-separated patterns (fnmatch without flags, so
// that * also matches /); empty patterns match nothing.
int allowlist_match(const char *patterns, const char *path);

// The absolute path of path with every link resolved, in a new block the caller
// releases with xfree; nullptr (errno set) when it cannot be resolved.
char *allowlist_real_path(const char *path);
