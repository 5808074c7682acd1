// The registry of children that the package waits for itself, the descendants seen so far, and the reaping
// of adopted children. Needs no interpreter.
#include "morvane_protocol/utils/child_registry.hpp"

#include "morvane_protocol/utils/process_table.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace utils {

namespace {

// What the process table said of one descendant.
struct Seen {
    unsigned long long start; // with the pid, names the process
    bool other_parent;        // seen at least once with a parent other than this process
};

Mutex g_child_mutex;
std::set<pid_t> g_waited_children MORVANE_GUARDED_BY(g_child_mutex);
int g_spawn_holds MORVANE_GUARDED_BY(g_child_mutex) = 0;
bool g_reap_deferred MORVANE_GUARDED_BY(g_child_mutex) = false;
// The descendants at the last look at the process table.
std::map<pid_t, Seen> g_descendants MORVANE_GUARDED_BY(g_child_mutex);

bool read_table(std::vector<process_table::Entry> &table) {
    int error = 0;
    return process_table::list_processes(table, error);
}

// Notes the descendants of `self` in `table`: those that have gone are forgotten, and a process keeps what
// was seen of it before.
void note_locked(pid_t self, const std::vector<process_table::Entry> &table) MORVANE_REQUIRES(g_child_mutex) {
    std::map<pid_t, const process_table::Entry *> by_pid;
    for (const auto &e : table)
        by_pid.emplace(e.pid, &e);
    std::map<pid_t, Seen> now;
    for (pid_t pid : process_table::descendants_of(self, table)) {
        const process_table::Entry &e = *by_pid.at(pid);
        bool other_parent = e.ppid != self;
        auto before = g_descendants.find(pid);
        if (before != g_descendants.end() && before->second.start == e.start)
            other_parent = other_parent || before->second.other_parent;
        now.emplace(pid, Seen{e.start, other_parent});
    }
    g_descendants = std::move(now);
}

// Whether `e`, a child of this process, was adopted: seen earlier with another parent. Called before the
// descendants are noted again.
bool adopted_locked(const process_table::Entry &e) MORVANE_REQUIRES(g_child_mutex) {
    auto seen = g_descendants.find(e.pid);
    return seen != g_descendants.end() && seen->second.start == e.start && seen->second.other_parent;
}

} // namespace

void note_descendants() {
    std::vector<process_table::Entry> table;
    if (!read_table(table))
        return;
    MutexLock lock(g_child_mutex);
    note_locked(getpid(), table);
}

void reap_adopted_children() {
    std::vector<process_table::Entry> table;
    if (!read_table(table))
        return;
    const pid_t self = getpid();
    MutexLock lock(g_child_mutex);
    if (g_spawn_holds > 0) {
        // A child is being started and its pid is not registered yet: look again once it is.
        g_reap_deferred = true;
        return;
    }
    for (const auto &e : table) {
        if (e.ppid != self || e.state != 'Z' || g_waited_children.count(e.pid) || !adopted_locked(e))
            continue;
        int status = 0;
        waitpid(e.pid, &status, WNOHANG);
    }
    note_locked(self, table);
}

ChildSpawnGuard::ChildSpawnGuard() {
    MutexLock lock(g_child_mutex);
    ++g_spawn_holds;
}

ChildSpawnGuard::~ChildSpawnGuard() {
    bool reap = false;
    {
        MutexLock lock(g_child_mutex);
        if (--g_spawn_holds == 0 && g_reap_deferred) {
            g_reap_deferred = false;
            reap = true;
        }
    }
    if (reap)
        reap_adopted_children();
}

void register_waited_child(pid_t pid) {
    MutexLock lock(g_child_mutex);
    g_waited_children.insert(pid);
}

void unregister_waited_child(pid_t pid) {
    MutexLock lock(g_child_mutex);
    g_waited_children.erase(pid);
}

} // namespace utils
