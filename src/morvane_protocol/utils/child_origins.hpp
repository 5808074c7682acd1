// Where the children that hang under the main thread come from, for the reaper of adopted children
// (child_reaper.hpp, with process clean-up enabled).
//
// Linux hangs a child under the thread that started it (/proc/<pid>/task/<tid>/children). An orphan that the
// process adopts (when it is PID 1 of its namespace or a child subreaper) hangs under the process's first live
// thread, its main thread, and so do the children of a thread that has ended. Under any other thread hangs only
// what that thread started. A child seen under the main thread was therefore adopted when both hold:
//   - the main thread started no child from before that child started until it was seen there: the main thread
//     ran only the package's own code throughout (MainThreadWaits: its waits, and the start of the polling loops)
//     and the signal handlers, and a handler that starts a child ends that stretch (note_child_start);
//   - it is none of the children that threads left behind when they ended: a thread that starts children is known
//     from note_child_start, which the process calls whenever one of its threads starts a child (the interpreter's
//     process functions, and every fork()), and at its end such a thread notes the children that hang under it
//     then, which are exactly those that the kernel gives to the main thread once it has ended.
// A child that a thread starts by other means (native code calling posix_spawn, or multiprocessing's spawn and
// forkserver methods) is known to its thread's list while the thread lives; one that a thread started so and left
// behind when it ended, before the reaper saw it, is the one case these records cannot tell from an orphan.
// Needs no interpreter.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace morvane_protocol::utils {

// While one lives on the process's main thread (`main`: the caller is on it), the main thread runs only the
// package's own code, which starts no child (a wait, the start of the polling loops): every child that hangs under
// it from then on, and started after this began, was adopted (unless a signal handler run meanwhile started one,
// see resume()). Nests. Costs nothing elsewhere.
class MainThreadWaits {
public:
    explicit MainThreadWaits(bool main);
    ~MainThreadWaits();
    MainThreadWaits(const MainThreadWaits &) = delete;
    MainThreadWaits &operator=(const MainThreadWaits &) = delete;

    // Called after the wait has run signal handlers: when one of them started a child, the stretch ended there,
    // and a new one begins now, after that child started.
    void resume();

private:
    bool active_;
};

// The calling thread is about to start a child process. On the main thread, this ends its current stretch of
// waiting in the package's code; on another thread, the thread is noted as one that starts children, so that its
// end is known. Safe in a fork handler; needs no interpreter.
void note_child_start();

// From now on, the process reports every start of a child through note_child_start(): the caller has made the
// interpreter's process functions do so, and this adds every fork() (once per process). Until then, no child is
// taken as adopted for hanging under the main thread.
void note_child_starts();

// What the main thread did while the reaper read the process's tree: taken before the read, closed after it.
class MainThreadWindow {
public:
    MainThreadWindow();
    // After the read.
    void close();
    // Whether the child `pid` that the read found under the main thread, started at `start` (clock ticks since
    // boot, as /proc/<pid>/stat gives it), was adopted by the process.
    bool adopted(pid_t pid, unsigned long long start) const;

private:
    std::uint64_t epoch_;
    std::int64_t since_;
    bool valid_ = false;
};

} // namespace morvane_protocol::utils
