// Children that the package waits for itself. With process clean-up enabled the runner's SIGCHLD
// handler reaps exited children; it leaves alone every child registered here, so that the code that
// started it still gets its exit status. Start the child inside a ChildSpawnGuard (it holds the
// reaping back until the new pid is registered) and unregister the pid once it has been waited for:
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
// The registry is implemented in child_registry.cpp; neither needs an interpreter.
#pragma once

#include <set>

#include <sys/types.h>

namespace utils {

class ChildSpawnGuard {
public:
    ChildSpawnGuard();
    ~ChildSpawnGuard();
    ChildSpawnGuard(const ChildSpawnGuard &) = delete;
    ChildSpawnGuard &operator=(const ChildSpawnGuard &) = delete;
};

void register_waited_child(pid_t pid);
void unregister_waited_child(pid_t pid);

// Reaps every exited child of this process that no code of the package waits for (the SIGCHLD handler),
// nor any of `others`: children that another library waits for itself. Touches no interpreter object, so
// it may run with or without the GIL.
void reap_unwaited_children(const std::set<pid_t> &others = {});

} // namespace utils
