// The per-host files of the status monitor: "/var/lib/nfs/sm" holds one empty
// file per monitored host, "/var/lib/nfs/sm.bak" the hosts still to be told
// that this host restarted.
#pragma once

// Makes the (empty) record file of a monitored host in "/var/lib/nfs/sm";
// 0 on success, -1 with errno set.
int create_host_file(const char *host);

// Removes directory/host; with check_monitored, keeps it while watch_list
// still holds a record for that host.
void remove_host_file(const char *directory, const char *host, bool check_monitored);

// Makes sure both directories exist and moves every file of the first into
// the second. Failures are fatal.
void migrate_monitor_files();

// Queues one restart notification per file in "/var/lib/nfs/sm.bak" whose
// whole name is a dotted quad, unless one for the same host is already
// pending; drops the files that name this host and reports (once per
// process) and leaves alone the files named otherwise.
void load_pending_notifies();
