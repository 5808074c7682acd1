// Calls a handler when nothing has fed the watchdog for an interval: Watchdog.
//
// The watchdog thread is one of the interpreter's daemon threads with a native body that waits on a
// threading.Event; it is a component (glue/threads.hpp) that the exit hook stops before the
// interpreter joins its threads.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

// The flag is written before the event is set; the thread reads it only after seeing the event.
void stop_thread(nb::handle self) {
    self.attr("_stopped") = true;
    self.attr("_event").attr("set")();
}

// At exit, all watchdogs together get this long for their threads to end. A stop ends a wait at
// once; only a handler that is running at exit can use this time.
constexpr glue::Component kWatchdog{&stop_thread, [] {
                                        return 2.0;
                                    }};

void watchdog_init(nb::handle self, nb::handle interval, nb::handle function) {
    if (utils::auto_annotation_task::duration_seconds(interval) <= 0)
        glue::raise(PyExc_ValueError, "interval must be greater than 0");
    self.attr("interval") = interval;
    if (!PyCallable_Check(function.ptr()))
        glue::raise(PyExc_ValueError, "function must be a callable");
    self.attr("function") = function;
    self.attr("_thread") = glue::make_thread(self.attr("_run"), nullptr, true);
    self.attr("_event") = glue::import("threading").attr("Event")();
    self.attr("_stopped") = false;
}

void watchdog_start(nb::handle self) {
    nb::object thread = self.attr("_thread");
    glue::list_component(self, thread, kWatchdog);
    thread.attr("start")();
}

void watchdog_reset(nb::handle self) {
    self.attr("_event").attr("set")();
}

void watchdog_stop(nb::handle self, nb::handle wait) {
    stop_thread(self);
    nb::object thread = self.attr("_thread");
    if (glue::truthy(wait) && glue::truthy(thread.attr("is_alive")()))
        glue::join(thread);
}

// The thread body: every reset starts a full interval again; a stop ends the thread without a call; an
// interval without a reset calls the function once and ends the thread. An exception from the function
// ends the thread (the interpreter's thread hook reports it).
void watchdog_run(nb::handle self) {
    nb::object event = self.attr("_event");
    for (;;) {
        bool signalled =
            glue::truthy(event.attr("wait")(utils::auto_annotation_task::duration_seconds(self.attr("interval"))));
        if (!signalled) {
            self.attr("function")();
            return;
        }
        if (glue::truthy(self.attr("_stopped")))
            return;
        event.attr("clear")();
    }
}

#define HANDLER "collections.abc.Callable[[], object]"

void body(nb::module_ &m) {
    // The declared types of a watchdog's public attributes (the task's time-out handler reads `interval`).
    nb::dict attributes;
    attributes["interval"] = "datetime.timedelta";
    attributes["function"] = HANDLER;
    glue::PyClass(m, "Watchdog", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                  "Calls `function` once, on its own daemon thread, when nobody has reset it for "
                  "a whole `interval` (a datetime.timedelta).")
        .def_function("__init__", &watchdog_init, nb::arg("interval").none(), nb::arg("function").none(),
                      nb::sig("def __init__(self, interval: datetime.timedelta, function: " HANDLER ") -> None"))
        .def_function("start", &watchdog_start, nb::sig("def start(self) -> None"),
                      "Starts the watchdog's thread.")
        .def_function("reset", &watchdog_reset, nb::sig("def reset(self) -> None"),
                      "Starts a new interval: nobody has gone quiet yet.")
        .def_function("stop", &watchdog_stop, nb::arg("wait"), nb::sig("def stop(self, wait: bool) -> None"),
                      "Stops the watchdog without calling the function; waits for its thread when `wait` is true.")
        .def_function("_run", &watchdog_run)
        .attr("__annotations__", attributes)
        .finish();
}

glue::ModuleRegistrar reg("morvane_protocol.utils.watchdog", false, &body);

} // namespace
} // namespace morvane_protocol
