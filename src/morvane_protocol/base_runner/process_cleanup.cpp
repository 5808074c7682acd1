// Clean-up of the process tree: the parent-death signal, the process group, the SIGTERM handler that
// kills the descendants and the SIGCHLD reaper.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

#include "morvane_protocol/utils/child_origins.hpp"
#include "morvane_protocol/utils/child_reaper.hpp"
#include "morvane_protocol/utils/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane_protocol::base_runner {

namespace {

// The SIGTERM handler that the clean-up installed last.
glue::ProcessRef g_clean_up_handler;
// The SIGCHLD handler that the clean-up installed last, and the handler of the program's that it calls.
glue::ProcessRef g_reap_handler;
glue::ProcessRef g_reap_previous;

// All descendants of `root`, children first. Only the tree is read, not the whole process table: a forked child
// of the runner (a pool's worker) has the SIGTERM handler too, and a pool's end sends SIGTERM to each of its
// workers, on a machine that may run thousands of processes. Raises OSError when /proc cannot be read.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<utils::process_table::Entry> tree;
    int error = 0;
    if (!utils::process_table::list_descendants(root, tree, error))
        glue::raise_errno(error, "/proc");
    std::vector<pid_t> pids;
    pids.reserve(tree.size());
    for (const auto &e : tree)
        pids.push_back(e.pid);
    return pids;
}

nb::object with_error_text(const char *text, nb::python_error &e) {
    return nb::str(text) + nb::str(e.value());
}

void set_parent_death_signal(nb::handle logger) {
    glue::carry_on(
        [&] {
            nb::object name = glue::import("ctypes.util").attr("find_library")("c");
            if (name.is_none() || !truthy(name)) {
                logger.attr("warning")("Could not find libc to set PR_SET_PDEATHSIG.");
                return;
            }
            nb::object ctypes = glue::import("ctypes");
            nb::object libc = ctypes.attr("CDLL")(name, "use_errno"_a = true);
            nb::object prctl = libc.attr("prctl");
            nb::object c_ulong = ctypes.attr("c_ulong");
            prctl.attr("argtypes") =
                builtin("list")(nb::make_tuple(ctypes.attr("c_int"), c_ulong, c_ulong, c_ulong, c_ulong));
            prctl.attr("restype") = ctypes.attr("c_int");
            nb::object result = prctl(1, static_cast<int>(SIGTERM), 0, 0, 0);
            if (nb::cast<long>(result) == 0) {
                logger.attr("info")("Set to SIGTERM when parent dies.");
                return;
            }
            nb::object err = ctypes.attr("get_errno")();
            nb::object err_name = glue::import("errno").attr("errorcode").attr("get")(err, "UNKNOWN");
            nb::object text = nb::str("Failed to set parent death signal via prctl: errno=") + nb::str(err) +
                              nb::str(" (") + nb::str(err_name) + nb::str(")");
            logger.attr("warning")(text);
        },
        [&](nb::python_error &e) {
            logger.attr("warning")(with_error_text("Failed to set parent death signal: ", e));
        });
}

// The interpreter's audit events of its functions that start a child process, reported to the reaper's records
// (utils/child_origins.hpp); the event below tells that the hook is in place.
constexpr const char *kChildStartEvents[] = {"os.fork", "os.forkpty", "os.posix_spawn", "os.system",
                                             "subprocess.Popen"};
constexpr const char *kHookInPlace = "morvane_protocol.base_runner.child_starts";
std::atomic<bool> g_hook_in_place{false};

int audit_child_starts(const char *event, PyObject *, void *) {
    // Every audited operation passes here: a quick look at the first letter passes over the most.
    if (event[0] != 'o' && event[0] != 's' && event[0] != 'm')
        return 0;
    for (const char *name : kChildStartEvents)
        if (std::strcmp(event, name) == 0) {
            utils::note_child_start();
            return 0;
        }
    if (std::strcmp(event, kHookInPlace) == 0)
        g_hook_in_place.store(true);
    return 0;
}

// Has the interpreter report every start of a child process to the reaper's records, once per process. An audit
// hook of the program's own may refuse the new one: then none is taken for adopted for where it hangs.
void report_child_starts() {
    static bool asked = false;
    if (asked)
        return;
    asked = true;
    if (PySys_AddAuditHook(&audit_child_starts, nullptr) != 0) {
        PyErr_Clear();
        return;
    }
    // A hook of the program's that refuses this event tells nothing of ours.
    if (PySys_Audit(kHookInPlace, nullptr) != 0)
        PyErr_Clear();
    if (g_hook_in_place.load())
        utils::note_child_starts();
}

void reap_children_handler(nb::handle previous, nb::handle signum, nb::handle frame) {
    // The reaper's thread reaps the children that the process adopted, off the interpreter and once per burst
    // of exits; one that the process started itself is left to the code that waits for it (subprocess,
    // multiprocessing, a model's os.waitpid), which would otherwise find it gone and lose its exit status.
    utils::wake_reaper();
    // A handler of the program's that this one replaced is called as before.
    if (PyCallable_Check(previous.ptr()))
        previous(signum, frame);
}

// Whether the kernel reaps the children of this process by itself: SIGCHLD ignored (or SA_NOCLDWAIT set), as a
// program that never waits for its children asks.
bool kernel_reaps_children() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0)
        return false;
    return (current.sa_flags & SA_NOCLDWAIT) ||
           (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
}

// The processes that the interpreter's multiprocessing runs as daemons (a Pool's workers): multiprocessing
// ends them itself when the interpreter exits. Killed while their pool is in use, they would wedge it for
// good: the pool starts new workers, the work given to the killed ones is never answered, and a worker
// killed while it held the pool's task queue holds it for ever (terminate() then waits for it too).
std::set<pid_t> multiprocessing_daemons() {
    std::set<pid_t> daemons;
    nb::object modules = glue::import("sys").attr("modules");
    if (glue::check(PySequence_Contains(modules.ptr(), nb::str("multiprocessing").ptr())) != 1)
        return daemons;
    for (nb::handle child : glue::import("multiprocessing").attr("active_children")()) {
        nb::object pid = child.attr("pid");
        if (!pid.is_none() && truthy(child.attr("daemon")))
            daemons.insert(static_cast<pid_t>(nb::cast<long>(pid)));
    }
    return daemons;
}

// SIGKILL to every descendant, then the previous handler (or an immediate exit). With a previous handler
// (the runner's stop), the daemon processes of multiprocessing are left to it: the stop lets the model calls
// that use them end, and multiprocessing ends them at the process's exit. An immediate exit takes them too.
void clean_up_children(nb::handle previous, nb::handle signum, nb::handle frame) {
    const bool chains = PyCallable_Check(previous.ptr()) != 0;
    std::set<pid_t> spared;
    if (chains) {
        try {
            spared = multiprocessing_daemons();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            e.discard_as_unraisable("listing the processes of multiprocessing");
        }
    }
    try {
        for (pid_t pid : descendants_of(getpid())) {
            // A process that has gone already, or that we may not signal, is passed over.
            if (!spared.count(pid))
                kill(pid, SIGKILL);
        }
    } catch (nb::python_error &e) {
        // The listing failed: the descendants not reached are left, the handler goes on.
        if (!e.matches(PyExc_OSError))
            throw;
    }
    if (chains) {
        previous(signum, frame);
        return;
    }
    glue::import("os").attr("_exit")(0);
}

void setup_process_group(nb::handle logger) {
    glue::carry_on(
        [&] {
            if (getpid() == getpgrp()) {
                logger.attr("info")("Already process group leader.");
            } else {
                if (setpgid(0, 0) != 0)
                    glue::raise_errno(errno);
                logger.attr("info")("Created process group.");
            }
            if (!glue::is_main_thread()) {
                logger.attr("warning")("Not in main thread, skipping signal handlers for process cleanup.");
                return;
            }
            nb::object signal_mod = glue::import("signal");
            nb::object previous = signal_mod.attr("getsignal")(signal_mod.attr("SIGTERM"));
            nb::object handler = nb::cpp_function(
                [previous](nb::handle signum, nb::handle frame) { clean_up_children(previous, signum, frame); },
                nb::name("clean_up_children"), "signum"_a.none(), "frame"_a.none(),
                "SIGTERM handler that force-kills only child processes, then chains.");
            glue::set_signal_handler(SIGTERM, handler);
            g_clean_up_handler.set(handler);
            // A program that ignores SIGCHLD has the kernel reap its children, the adopted ones included: that
            // stays so.
            if (kernel_reaps_children())
                return;
            nb::object previous_child = signal_mod.attr("getsignal")(signal_mod.attr("SIGCHLD"));
            if (g_reap_handler && previous_child.is(g_reap_handler.get()))
                previous_child = nb::borrow(g_reap_previous.get()); // a second start(): the program's stays
            const bool chains = PyCallable_Check(previous_child.ptr()) != 0;
            nb::object reaper = nb::cpp_function(
                [previous_child](nb::handle signum, nb::handle frame) {
                    reap_children_handler(previous_child, signum, frame);
                },
                nb::name("reap_children"), "signum"_a.none(), "frame"_a.none());
            glue::set_signal_handler(SIGCHLD, reaper);
            g_reap_handler.set(reaper);
            g_reap_previous.set(previous_child);
            // What the handler does is done natively, on whatever thread the signal lands: a burst of exits
            // neither wakes the main thread nor needs the interpreter's lock, unless a handler of the program's
            // is to run (on the main thread, as before).
            utils::wake_on_child_exits(true, chains);
        },
        [&](nb::python_error &e) {
            logger.attr("warning")(with_error_text("Failed to set up process group cleanup: ", e));
        });
}

void move_descendants_into_group(nb::handle logger) {
    glue::carry_on(
        [&] {
            pid_t group = getpgrp();
            for (pid_t pid : descendants_of(getpid())) {
                if (setpgid(pid, group) == 0)
                    continue;
                int error = errno;
                if (error == ESRCH)
                    continue;
                if (error == EPERM || error == EACCES) {
                    errno = error;
                    nb::object exc = glue::steal_or_raise(
                        PyObject_CallFunction(PyExc_OSError, "is", error, std::strerror(error)));
                    logger.attr("warning")("Failed to move child process %s into process group %s: %s",
                                           static_cast<long>(pid), static_cast<long>(group), exc);
                    continue;
                }
                glue::raise_errno(error);
            }
        },
        [&](nb::python_error &e) {
            logger.attr("warning")(with_error_text("Failed to reassign existing children to process group: ", e));
        });
}

} // namespace

bool is_clean_up_handler(nb::handle handler) {
    return g_clean_up_handler && handler.is(g_clean_up_handler.get());
}

void run_init_process(nb::handle self) {
    nb::object logger = self.attr("logger");
    if (!truthy(g_module.attr("MORVANE_ENABLE_PROCESS_CLEANUP"))) {
        logger.attr("info")("process cleanup not enabled");
        return;
    }
    // Every child that the process starts from now on is reported, and the descendants as they stand are noted,
    // so that the reaper knows the orphans that it adopts from now on.
    report_child_starts();
    utils::note_descendants();
    set_parent_death_signal(logger);
    setup_process_group(logger);
    if (!glue::is_main_thread() && !kernel_reaps_children())
        utils::wake_on_child_exits(false); // no handler of the interpreter's can be installed here
    move_descendants_into_group(logger);
}

} // namespace morvane_protocol::base_runner
