// The children that the package starts and waits for itself, and the hold on the reaper while one is started
// (with process clean-up enabled, the reaper of child_reaper.hpp reaps the children that the process adopted).
//
// The package's own children are registered while they are waited for: the reaper never takes a child that
// the process started (it was never seen under another parent), and a registered one is skipped as well (a
// second guard). Start the child inside a ChildSpawnGuard (it holds the reaping back until the new pid is
// registered) and unregister the pid once it has been waited for:
//
//     pid_t pid;
//     {
//         utils::ChildSpawnGuard guard;
//         pid = spawn(...);
//         utils::register_waited_child(pid);
//     }
//     ... waitpid(pid, ...) ...
//     utils::unregister_waited_child(pid);
//
// Python code does the same with `base_runner._hold_child_reaping()` (a context manager),
// `base_runner._register_waited_child(pid)` and `base_runner._unregister_waited_child(pid)`.
// Needs no interpreter.
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <sys/types.h>

#include <optional>
#include <set>

namespace morvane_protocol::utils {

// The registry's lock: taken inside the functions below, never held by their callers. Named here for the lock
// order: the reaper's pass lock is taken before it (a pass asks for the waited children).
extern Mutex child_registry_mutex;

class ChildSpawnGuard {
public:
    ChildSpawnGuard() MORVANE_EXCLUDES(child_registry_mutex);
    ~ChildSpawnGuard() MORVANE_EXCLUDES(child_registry_mutex);
    ChildSpawnGuard(const ChildSpawnGuard &) = delete;
    ChildSpawnGuard &operator=(const ChildSpawnGuard &) = delete;
};

void register_waited_child(pid_t pid) MORVANE_EXCLUDES(child_registry_mutex);
void unregister_waited_child(pid_t pid) MORVANE_EXCLUDES(child_registry_mutex);

// For the reaper: the children registered as waited for; none while a child is being started (its pid may not
// be registered yet), and the reaper is then woken again once the last guard ends.
std::optional<std::set<pid_t>> waited_children_unless_starting() MORVANE_EXCLUDES(child_registry_mutex);

} // namespace morvane_protocol::utils
