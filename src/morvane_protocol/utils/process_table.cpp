// The process table, read from /proc. Needs no interpreter.
#include "morvane_protocol/utils/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace morvane_protocol::utils::process_table {

namespace {

// Reads the whole of a small /proc file into `buf` (NUL-terminated); its length, or -1 (errno set).
ssize_t read_small_file(const char *path, char *buf, std::size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t len = read(fd, buf, size - 1);
    int error = errno;
    close(fd);
    if (len < 0) {
        errno = error;
        return -1;
    }
    buf[len] = '\0';
    return len;
}

// Parses "pid (comm) state ppid ..." from /proc/<pid>/stat into `out`.
bool parse_stat(pid_t pid, char *line, Entry &out) {
    // comm may hold blanks and parentheses, so look for the last ')'.
    char *close_paren = std::strrchr(line, ')');
    if (!close_paren)
        return false;
    // After the name: state, ppid, then 15 fields up to the number of threads (the 20th field of the line), one
    // more, and the start time (the 22nd).
    char state = 0;
    int ppid = 0;
    int threads = 0;
    unsigned long long start = 0;
    if (std::sscanf(close_paren + 1,
                    " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %d %*s %llu", &state,
                    &ppid, &threads, &start) != 4)
        return false;
    out = Entry{pid, static_cast<pid_t>(ppid), start, state, 0, threads};
    return true;
}

// The numeric entries of a /proc directory. False (errno set) when it cannot be listed.
bool list_numbers(const char *path, std::vector<pid_t> &out) {
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char *end = nullptr;
        long number = std::strtol(name, &end, 10);
        if (*end == '\0')
            out.push_back(static_cast<pid_t>(number));
    }
    closedir(dir);
    return true;
}

enum class ChildLists { kept, missing };

// Whether the kernel keeps the lists of children (/proc/<pid>/task/<tid>/children); asked once.
ChildLists child_lists() {
    static const ChildLists known = [] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(getpid()),
                      static_cast<long>(getpid()));
        return access(path, R_OK) == 0 ? ChildLists::kept : ChildLists::missing;
    }();
    return known;
}

// Appends the children of every thread of `pid` to `out`, and those of its first thread also to
// `under_first_thread` when given. With `one_thread` (a process that had one thread when it was read: most
// descendants), only its first thread's list is read, without listing its threads. False when the process is gone.
bool children_of(pid_t pid, std::vector<pid_t> &out, std::vector<pid_t> *under_first_thread = nullptr,
                 bool one_thread = false) {
    char path[64];
    std::vector<pid_t> threads;
    if (one_thread) {
        threads.push_back(pid);
    } else {
        std::snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
        if (!list_numbers(path, threads))
            return false;
    }
    char buf[4096];
    for (pid_t tid : threads) {
        std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(pid),
                      static_cast<long>(tid));
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // the thread has ended
        // "pid pid ... ", possibly longer than one read.
        std::string text;
        for (;;) {
            ssize_t len = read(fd, buf, sizeof buf);
            if (len <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(len));
        }
        close(fd);
        const char *p = text.c_str();
        for (;;) {
            char *end = nullptr;
            long child = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (child > 0) {
                out.push_back(static_cast<pid_t>(child));
                if (under_first_thread && tid == pid)
                    under_first_thread->push_back(static_cast<pid_t>(child));
            }
            p = end;
        }
    }
    return true;
}

} // namespace

bool list_processes(std::vector<Entry> &out, int &error) {
    std::vector<pid_t> pids;
    if (!list_numbers("/proc", pids)) {
        error = errno;
        return false;
    }
    for (pid_t pid : pids) {
        Entry e{};
        if (read_entry(pid, e))
            out.push_back(e);
    }
    return true;
}

bool read_entry(pid_t pid, Entry &out) {
    char path[64];
    char buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    if (read_small_file(path, buf, sizeof buf) <= 0)
        return false;
    return parse_stat(pid, buf, out);
}

bool list_descendants(pid_t root, std::vector<Entry> &out, int &error, std::vector<pid_t> *under_first_thread) {
    if (child_lists() == ChildLists::missing) {
        std::vector<Entry> table;
        if (!list_processes(table, error))
            return false;
        std::map<pid_t, const Entry *> by_pid;
        for (const auto &e : table)
            by_pid.emplace(e.pid, &e);
        for (pid_t pid : descendants_of(root, table)) {
            out.push_back(*by_pid.at(pid));
            out.back().listed_under = out.back().ppid;
        }
        return true;
    }
    std::vector<pid_t> children;
    if (!children_of(root, children, under_first_thread)) {
        error = errno;
        return false;
    }
    // Each child found, with the process in whose lists it was found.
    std::vector<std::pair<pid_t, pid_t>> frontier;
    for (pid_t child : children)
        frontier.emplace_back(child, root);
    std::set<pid_t> seen{root};
    while (!frontier.empty()) {
        std::vector<std::pair<pid_t, pid_t>> next;
        for (const auto &[pid, listed_under] : frontier) {
            Entry e{};
            if (!seen.insert(pid).second || !read_entry(pid, e))
                continue;
            e.listed_under = listed_under;
            out.push_back(e);
            // A zombie has no children left: the kernel gave them to a reaper when it ended.
            if (e.state == 'Z' || e.state == 'X')
                continue;
            children.clear();
            children_of(pid, children, nullptr, e.threads == 1);
            for (pid_t child : children)
                next.emplace_back(child, pid);
        }
        frontier.swap(next);
    }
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

} // namespace morvane_protocol::utils::process_table
