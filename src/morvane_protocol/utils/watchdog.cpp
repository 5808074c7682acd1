// Calls a handler when nothing has fed the watchdog for an interval: Watchdog.
//
// The watchdog thread is one of the interpreter's daemon threads with a native body that waits on a
// threading.Event. The interpreter does not join daemon threads at exit, and one that re-takes the GIL
// after finalization began would be unwound through the native body; so an exit hook, which runs before
// the interpreter joins its threads, stops every watchdog still running and waits (bounded) for their
// threads to leave.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"

#include <chrono>

namespace {

// How long the exit hook waits, all watchdogs together, for their threads to end. A stop ends a wait
// at once; only a handler that is running at exit can use this time.
constexpr double kExitJoinSeconds = 2.0;

// A weakref.WeakSet of the watchdogs that were started; lives for the rest of the process.
glue::ProcessRef g_started;

nb::object threading() {
    return glue::import("threading");
}

double total_seconds(nb::handle interval) {
    return nb::cast<double>(interval.attr("total_seconds")());
}

// Thread.join(); on the main thread in short slices, running signal handlers between them.
void join(nb::handle thread) {
    if (!glue::is_main_thread()) {
        thread.attr("join")();
        return;
    }
    const double slice = std::chrono::duration<double>(glue::kSignalSlice).count();
    while (glue::truthy(thread.attr("is_alive")())) {
        thread.attr("join")(slice);
        glue::check_signals();
    }
}

void watchdog_init(nb::handle self, nb::handle interval, nb::handle function) {
    if (total_seconds(interval) <= 0)
        glue::raise(PyExc_ValueError, "interval must be greater than 0");
    self.attr("interval") = interval;
    if (!PyCallable_Check(function.ptr()))
        glue::raise(PyExc_ValueError, "function must be a callable");
    self.attr("function") = function;
    self.attr("_thread") = threading().attr("Thread")(nb::arg("target") = self.attr("_run"), nb::arg("daemon") = true);
    self.attr("_event") = threading().attr("Event")();
    self.attr("_stopped") = false;
}

void watchdog_start(nb::handle self) {
    g_started.attr("add")(self);
    self.attr("_thread").attr("start")();
}

void watchdog_reset(nb::handle self) {
    self.attr("_event").attr("set")();
}

void watchdog_stop(nb::handle self, nb::handle wait) {
    // The flag is written before the event is set; the thread reads it only after seeing the event.
    self.attr("_stopped") = true;
    self.attr("_event").attr("set")();
    nb::object thread = self.attr("_thread");
    if (glue::truthy(wait) && glue::truthy(thread.attr("is_alive")()))
        join(thread);
}

// The thread body: every reset starts a full interval again; a stop ends the thread without a call; an
// interval without a reset calls the function once and ends the thread. An exception from the function
// ends the thread (the interpreter's thread hook reports it).
void watchdog_run(nb::handle self) {
    nb::object event = self.attr("_event");
    for (;;) {
        bool signalled = glue::truthy(event.attr("wait")(total_seconds(self.attr("interval"))));
        if (!signalled) {
            self.attr("function")();
            return;
        }
        if (glue::truthy(self.attr("_stopped")))
            return;
        event.attr("clear")();
    }
}

void stop_started_at_exit() {
    try {
        nb::object started = nb::steal(PySequence_List(g_started.get().ptr()));
        if (!started.is_valid())
            throw nb::python_error();
        nb::list running;
        for (nb::handle dog : started) {
            nb::object thread = dog.attr("_thread");
            if (!glue::truthy(thread.attr("is_alive")()))
                continue;
            dog.attr("_stopped") = true;
            dog.attr("_event").attr("set")();
            running.append(thread);
        }
        nb::object current = threading().attr("current_thread")();
        auto deadline = glue::Clock::now() + std::chrono::duration_cast<glue::Clock::duration>(
                                                 std::chrono::duration<double>(kExitJoinSeconds));
        for (nb::handle thread : running) {
            if (thread.is(current))
                continue;
            double left = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
            if (left <= 0)
                break;
            thread.attr("join")(left);
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("stopping the watchdogs at exit");
    }
}

void body(nb::module_ &m) {
    nb::object cls = glue::PyClass(m, "Watchdog", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                                   "Calls `function` once, on its own daemon thread, when nobody has reset it for "
                                   "a whole `interval` (a datetime.timedelta).")
                         .def_function("__init__", &watchdog_init, nb::arg("self"), nb::arg("interval").none(),
                                       nb::arg("function").none())
                         .def_function("start", &watchdog_start, nb::arg("self"))
                         .def_function("reset", &watchdog_reset, nb::arg("self"))
                         .def_function("stop", &watchdog_stop, nb::arg("self"), nb::arg("wait"))
                         .def_function("_run", &watchdog_run, nb::arg("self"))
                         .finish();
    (void)cls;

    static bool hook_registered = false;
    if (!hook_registered) {
        g_started.set(glue::import("weakref").attr("WeakSet")());
        // Hooks run in reverse order of registration: the thread pools' own hook, which joins their
        // workers, is registered first so that the watchdogs are stopped before it.
        glue::import("concurrent.futures.thread");
        threading().attr("_register_atexit")(nb::cpp_function(&stop_started_at_exit, nb::name("_stop_watchdogs_at_exit")));
        hook_registered = true;
    }
}

glue::ModuleRegistrar reg("morvane_protocol.utils.watchdog", false, &body);

} // namespace
