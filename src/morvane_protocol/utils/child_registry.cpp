// The registry of children that the package waits for itself, and the reaping of every other exited
// child. Needs no interpreter.
#include "morvane_protocol/utils/child_registry.hpp"

#include "morvane_protocol/utils/process_table.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

namespace utils {

namespace {

std::mutex g_child_mutex;
std::set<pid_t> g_waited_children;
int g_spawn_holds = 0;
bool g_reap_deferred = false;

} // namespace

// Reaps every exited child of this process that no code of the package waits for. Touches no
// interpreter object, so it may run with or without the GIL.
void reap_unwaited_children(const std::set<pid_t> &others) {
    std::vector<process_table::Entry> table;
    int error = 0;
    if (!process_table::list_processes(table, error))
        return;
    const pid_t self = getpid();
    std::lock_guard<std::mutex> lock(g_child_mutex);
    if (g_spawn_holds > 0) {
        // A child is being started and its pid is not registered yet: reap once it is.
        g_reap_deferred = true;
        return;
    }
    for (const auto &e : table) {
        if (e.ppid != self || g_waited_children.count(e.pid) || others.count(e.pid))
            continue;
        int status = 0;
        waitpid(e.pid, &status, WNOHANG);
    }
}

ChildSpawnGuard::ChildSpawnGuard() {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    ++g_spawn_holds;
}

ChildSpawnGuard::~ChildSpawnGuard() {
    bool reap = false;
    {
        std::lock_guard<std::mutex> lock(g_child_mutex);
        if (--g_spawn_holds == 0 && g_reap_deferred) {
            g_reap_deferred = false;
            reap = true;
        }
    }
    if (reap)
        reap_unwaited_children();
}

void register_waited_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    g_waited_children.insert(pid);
}

void unregister_waited_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    g_waited_children.erase(pid);
}

} // namespace utils
