// Which exited children the runner's SIGCHLD handler reaps (with process clean-up enabled): only those that
// the process adopted, never one that it started itself.
//
// A process that is PID 1 of its namespace (a container's first process) or a child subreaper becomes the
// parent of the orphans among its descendants: a child's child whose parent ended before it (a double fork,
// a server whose manager crashed). Nobody waits for such a process, so it would stay a zombie for good; the
// handler reaps it. Every child that the process started itself (with subprocess, multiprocessing, os.fork,
// or the package's own ffprobe and ffmpeg) is left to the code that started it, which waits for it and gets
// its exit status.
//
// The kernel does not say whether a child was adopted. The handler knows it from the process table: each of
// its runs (and the clean-up's set-up) notes every descendant and its parent, and a child that was seen
// earlier with another parent (with the same start time: the same process) was adopted. An orphan that was
// both started and left behind between two looks at the table (a double fork done between two SIGCHLDs of
// the process) was never seen under its parent and is left alone like a child of the process's own.
//
// The package's own children are also registered while they are waited for (a second guard: they are
// started by the process, so never taken anyway). Start the child inside a ChildSpawnGuard (it holds the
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

// Notes every descendant of this process and its parent, so that a later run of reap_adopted_children knows
// the ones that it adopts from then on.
void note_descendants();

// Reaps every exited child of this process that it adopted (see above), and notes the descendants. Touches
// no interpreter object, so it may run with or without the GIL.
void reap_adopted_children();

} // namespace utils
