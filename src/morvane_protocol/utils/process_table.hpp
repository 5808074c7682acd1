// The process table, read from /proc. Needs no interpreter.
#pragma once

#include <sys/types.h>

#include <vector>

namespace morvane_protocol::utils::process_table {

struct Entry {
    pid_t pid;
    pid_t ppid;
    // When the process started, in clock ticks since boot: with the pid, it names one process (a pid is reused
    // only by a process that starts later).
    unsigned long long start;
    char state; // 'Z' for a process that has exited and not been waited for yet
    // list_descendants(): the process in whose lists of children it was found (its `ppid` where the kernel keeps
    // no such lists). It differs from `ppid` when its parent ended between the two reads and the kernel gave it to
    // a reaper. 0 from read_entry() and list_processes().
    pid_t listed_under = 0;
    int threads = 0; // its number of threads when it was read
};

// Reads the pid, parent pid, start time and state of every process from /proc. Returns false (with errno in
// `error`) when /proc cannot be listed; processes that vanish while it is read are left out.
bool list_processes(std::vector<Entry> &out, int &error);

// All descendants of `root` in `table` (children first, then their children, and so on).
std::vector<pid_t> descendants_of(pid_t root, const std::vector<Entry> &table);

// Reads one process's entry from /proc/<pid>/stat; false when it is gone.
bool read_entry(pid_t pid, Entry &out);

// The entries of the descendants of `root` (children first, then their children, and so on), read from the
// lists of children of `root`'s threads and of theirs (/proc/<pid>/task/<tid>/children): only the tree is
// read, not the whole table. Where the kernel keeps no such lists, the whole table is read instead. A process
// that ends while it is read is left out, and so may be its children (the kernel moves them meanwhile). Returns
// false (with errno in `error`) when /proc cannot be read. With `under_first_thread`, the children of `root` that
// hang under its first thread (/proc/<root>/task/<root>/children) are put there too; none where the kernel keeps
// no such lists.
bool list_descendants(pid_t root, std::vector<Entry> &out, int &error,
                      std::vector<pid_t> *under_first_thread = nullptr);

} // namespace morvane_protocol::utils::process_table
