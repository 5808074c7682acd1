// Native waits and the interpreter's exit.
//
// A thread that the interpreter does not join (a daemon thread, gRPC's own threads, a pool worker left at
// exit) may sit in one of the package's waits with the GIL released when the interpreter exits. Two layers
// keep such a thread from ever being unwound through C++ frames by finalization:
//  - every wait is listed while it waits; an exit hook, run before the interpreter joins its threads, marks
//    the exit and wakes every listed wait, so that a wait whose condition includes `exiting()` ends and its
//    thread leaves native code while the interpreter still runs normally;
//  - a thread that wants the GIL back once finalization has begun never re-enters the interpreter: it parks
//    until the process ends (what newer CPython releases do themselves), so it neither unwinds its C++
//    frames nor releases Python objects.
#pragma once

#include <Python.h>

#include "morvane_protocol/utils/thread_safety.hpp"

#include <condition_variable>

namespace morvane_protocol::glue {

// Whether the interpreter has begun to finalise. Needs no GIL.
bool interpreter_finalizing();

// Never returns: the calling thread sleeps until the process ends. Holds no GIL and no lock.
[[noreturn]] void park_forever();

// Inside a `catch (...)` block: whether the exception being handled is a thread's forced unwinding (the
// interpreter ending a thread that re-took the GIL during finalization, pthread_exit) rather than a C++
// exception. Tested without binding it to a catch clause: it carries no object.
bool forced_unwinding();

// Runs `fn` at the root of a thread's native frames (a thread target, a method that another library's thread
// calls). Should the interpreter end the thread by unwinding it after all, the unwinding stops here and the
// thread parks until the process ends: the binding layer's dispatcher below would crash on it.
template <typename F> decltype(auto) park_if_unwound(F &&fn) {
    try {
        return fn();
    } catch (...) {
        if (forced_unwinding())
            park_forever();
        throw;
    }
}

// PyEval_RestoreThread(state), except that a thread that finds the interpreter finalising parks instead of
// being ended by the interpreter (which would unwind the caller's C++ frames).
void restore_thread(PyThreadState *state);

// Whether the interpreter's exit has begun: set by the exit hook (or by finalization itself). Needs no GIL.
bool exiting();

// Marks the exit and wakes every listed wait; then waits, with the GIL released and for at most
// `seconds`, until each woken wait has either left or gone back to waiting. The last of the exit steps
// (glue/exit_steps.hpp); callable again (it then only wakes and waits once more).
void begin_exit(double seconds);

// Installs the package's one exit hook, which runs before the interpreter joins its threads: it runs the
// exit steps in their order (glue/exit_steps.hpp), the last of which is begin_exit. Needs the GIL.
void install_exit_hook();

struct WaitList;

// Lists one wait on `cv` (guarded by `mutex`) for its lifetime. Construct and destroy it without holding
// `mutex`. `stays()` is called under `mutex` by a woken wait that goes back to waiting after the exit began.
class ListedWait {
public:
    ListedWait(utils::Mutex &mutex, std::condition_variable &cv) MORVANE_EXCLUDES(mutex);
    ~ListedWait();
    ListedWait(const ListedWait &) = delete;
    ListedWait &operator=(const ListedWait &) = delete;

    // Called (with `mutex` held) by the wait each time it wakes while the exit has begun and its condition
    // does not hold: it will wait on.
    void stays();

private:
    friend struct WaitList;
    friend void begin_exit(double seconds);
    utils::Mutex &mutex_;
    std::condition_variable &cv_;
    WaitList *list_;
    ListedWait *prev_ = nullptr;
    ListedWait *next_ = nullptr;
    bool counted_stay_ = false;
};

} // namespace morvane_protocol::glue
