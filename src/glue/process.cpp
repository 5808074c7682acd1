#include "glue/process.hpp"

#include "glue/errors.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace nb = nanobind;

using namespace nb::literals;

namespace morvane_protocol::glue {

namespace {

struct InstalledHandler {
    int signum;
    nb::object original; // the disposition before the package's first handler for `signum`
    PyObject *installed; // the package's last handler for `signum`, compared by identity; not held
};

// Never destroyed: a static destructor would run after the interpreter has gone. Guarded by the GIL.
std::vector<InstalledHandler> &installed_handlers() {
    static auto *list = new std::vector<InstalledHandler>();
    return *list;
}

// On the forking thread, from the hook before a fork to the hooks after it: the signals whose handler was
// still the package's, blocked meanwhile, and the thread's signal mask before. Per thread: threads that fork at
// the same time (a process pool in each of several polling loops) interleave their hooks.
thread_local sigset_t t_blocked_for_fork;
thread_local sigset_t t_mask_before_fork;

// Before a fork, on the forking thread: blocks the signals that a handler of the package still handles. A
// child that such a signal reaches before its hooks have run (a process pool terminates a worker that has
// only just started) keeps it pending until the disposition is restored, instead of losing it to the
// parent's handler.
void block_handled_signals_before_fork() {
    sigemptyset(&t_blocked_for_fork);
    nb::object signal_mod = import("signal");
    for (const InstalledHandler &h : installed_handlers()) {
        try {
            if (signal_mod.attr("getsignal")(h.signum).ptr() != h.installed)
                continue; // replaced by someone else since: theirs stays
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("looking up a signal handler before a fork");
            continue;
        }
        sigaddset(&t_blocked_for_fork, h.signum);
    }
    ::pthread_sigmask(SIG_BLOCK, &t_blocked_for_fork, &t_mask_before_fork);
}

void unblock_after_fork_in_parent() {
    ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr);
}

// In a forked child, on its only thread, before the child runs anything else: the dispositions that the
// package's handlers replaced come back; then a signal that arrived meanwhile takes its course.
void restore_dispositions_in_child() {
    nb::object signal_mod = import("signal");
    for (const InstalledHandler &h : installed_handlers()) {
        try {
            // Also a handler that the hook before the fork did not see as the package's: whatever forked.
            if (sigismember(&t_blocked_for_fork, h.signum) != 1 &&
                signal_mod.attr("getsignal")(h.signum).ptr() != h.installed)
                continue;
            nb::object original = h.original.is_none() ? nb::object(signal_mod.attr("SIG_DFL")) : h.original;
            signal_mod.attr("signal")(h.signum, original);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("restoring a signal disposition in a forked child");
        }
    }
    installed_handlers().clear();
    ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr);
}

} // namespace

pid_t process_id() {
    return ::getpid();
}

void set_signal_handler(int signum, nb::handle handler) {
    static bool at_fork = false;
    nb::object signal_mod = import("signal");
    if (!at_fork) {
        import("os").attr("register_at_fork")(
            "before"_a = nb::cpp_function(&block_handled_signals_before_fork, nb::name("_block_handled_signals")),
            "after_in_parent"_a = nb::cpp_function(&unblock_after_fork_in_parent, nb::name("_unblock_signals")),
            "after_in_child"_a =
                nb::cpp_function(&restore_dispositions_in_child, nb::name("_restore_signal_dispositions")));
        at_fork = true;
    }
    nb::object previous = signal_mod.attr("getsignal")(signum);
    signal_mod.attr("signal")(signum, handler);
    for (InstalledHandler &h : installed_handlers())
        if (h.signum == signum) {
            // A handler that someone else installed over the package's is what a child gets back.
            if (previous.ptr() != h.installed)
                h.original = std::move(previous);
            h.installed = handler.ptr();
            return;
        }
    installed_handlers().push_back(InstalledHandler{signum, std::move(previous), handler.ptr()});
}

} // namespace morvane_protocol::glue
