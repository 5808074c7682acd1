#include "morvane_protocol/utils/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace utils::process_table {

// Reads the pid, parent pid, start time and state of every process from /proc. Returns false (with errno in
// `error`) when /proc cannot be listed; processes that vanish while it is read are left out.
bool list_processes(std::vector<Entry> &out, int &error) {
    DIR *dir = opendir("/proc");
    if (!dir) {
        error = errno;
        return false;
    }
    char path[64];
    char buf[512];
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char *end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0')
            continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t len = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (len <= 0)
            continue;
        buf[len] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look for the last ')'.
        char *close_paren = std::strrchr(buf, ')');
        if (!close_paren)
            continue;
        // After the name: state, ppid, then 17 fields up to the start time (the 22nd field of the line).
        char state = 0;
        int ppid = 0;
        unsigned long long start = 0;
        if (std::sscanf(close_paren + 1,
                        " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                        &ppid, &start) != 3)
            continue;
        out.push_back(Entry{static_cast<pid_t>(pid), static_cast<pid_t>(ppid), start, state});
    }
    closedir(dir);
    return true;
}

std::vector<pid_t> descendants_of(pid_t root, const std::vector<Entry> &table) {
    std::vector<pid_t> result;
    std::vector<pid_t> frontier{root};
    std::set<pid_t> seen{root};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (pid_t parent : frontier)
            for (const auto &e : table)
                if (e.ppid == parent && seen.insert(e.pid).second) {
                    result.push_back(e.pid);
                    next.push_back(e.pid);
                }
        frontier.swap(next);
    }
    return result;
}

} // namespace utils::process_table
