// The per-host files of the status monitor: "/var/lib/nfs/sm" holds one empty
// file per monitored host, "/var/lib/nfs/sm.bak" the hosts still to be told
// that this host restarted.
#pragma once

#include <string>

// The monitor directory and its backup ("/var/lib/nfs/sm" and
// "/var/lib/nfs/sm.bak"); tests point them elsewhere before the first cycle.
extern std::string sm_dir;
extern std::string sm_bak_dir;

// Makes the (empty) record file of a monitored host in the monitor
// directory: 1 when it was made (it is durable after the next
// commit_host_files), 0 when it was there already, -1 with errno set.
int create_host_file(const char *host);

// Removes directory/host; with check_monitored, keeps it while watch_list
// still holds a record for that host. A removal from the monitor directory
// is durable after the next commit_host_files.
void remove_host_file(const char *directory, const char *host, bool check_monitored);

// True while record files made or removed since the last commit are not
// yet on stable storage.
bool host_files_uncommitted();

// Puts every change of the monitor directory since the last commit on
// stable storage: each new record file, then the directory, once. 0 when
// it is all durable (also when nothing changed), -1 (logged, errno set)
// when a sync failed: what was not synced then stays uncommitted, so the
// next commit tries again.
int commit_host_files();

// Makes sure both directories exist and moves every file of the first into
// the second, durably: the backup directory and the monitor directory are
// synced before this returns. Failures are fatal.
void migrate_monitor_files();

// Queues one restart notification per file in "/var/lib/nfs/sm.bak" whose
// whole name is a dotted quad, unless one for the same host is already
// pending; drops the files that name this host and reports (once per
// process) and leaves alone the files named otherwise.
void load_pending_notifies();
