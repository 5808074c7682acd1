// ConceptFilterRefresher: keeps a concept filter's time-of-day windows current on a background
// thread, and waits for a task's first open window.
#include "concept_filter.hpp"

#include "glue/checks.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <algorithm>
#include <chrono>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {

using auto_annotation_task::duration_seconds;

namespace {

// Name given to each refresh thread.
constexpr const char *kRefreshThreadName = "concept-filter-time-of-day-refresh";

// Waits on a threading.Event for at most `seconds`; true when it is set. On the main thread the wait
// runs in short slices with signal handlers run between them.
bool wait_event(nb::handle event, double seconds) {
    // A negative wait becomes zero: the event is then polled once and not waited on.
    if (seconds < 0)
        seconds = 0;
    // Off the main thread, one blocking wait is enough.
    if (!glue::is_main_thread())
        return glue::truthy(event.attr("wait")(seconds));
    // A fixed deadline, so the slices add up to `seconds` however long each slice call takes.
    auto deadline = glue::Clock::now() +
                    std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        double remaining = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
        // Each slice is at most 20 ms. For example, with 50 ms remaining the slices are 20, 20 and
        // then about 10 ms.
        double slice = std::min(std::max(remaining, 0.0), 0.02);
        if (glue::truthy(event.attr("wait")(slice)))
            return true;
        // Checked after the wait, so a zero wait still polls the event once.
        if (glue::Clock::now() >= deadline)
            return false;
        // Signal handlers run between slices, at most about 20 ms apart.
        glue::check_signals();
    }
}

// Setting the event ends the current and every later wait in both refresh_loop and
// wait_for_task_activation.
void stop_refresh(nb::handle self) {
    self.attr("_stop_event").attr("set")();
}

// At exit, each refresh thread gets a second to leave native code after its wait was ended.
constexpr glue::Component kRefresher{&stop_refresh, [] {
                                         return 1.0;
                                     }};

// The thread is created here but not started; start must be called for any refreshing to happen.
void refresher_init(nb::handle self, nb::handle concept_filter, nb::handle logger, nb::handle interval,
                    nb::handle inactive_callback) {
    self.attr("concept_filter") = concept_filter;
    self.attr("logger") = logger;
    self.attr("interval") = interval;
    self.attr("inactive_callback") = inactive_callback;
    self.attr("_stop_event") = glue::import("threading").attr("Event")();
    self.attr("_refresh_thread") = glue::make_thread(self.attr("_refresh_loop"), kRefreshThreadName, true);
}

// The thread is listed as a component before it starts, so it is already registered by the time it
// runs.
void refresher_start(nb::handle self) {
    nb::object thread = self.attr("_refresh_thread");
    glue::list_component(self, thread, kRefresher);
    thread.attr("start")();
}

// Always sets the stop event. It joins only when asked and when the thread is still alive, so
// stopping a never-started refresher does not join.
void refresher_stop(nb::handle self, bool wait) {
    stop_refresh(self);
    if (!wait)
        return;
    nb::object thread = self.attr("_refresh_thread");
    if (glue::truthy(thread.attr("is_alive")()))
        glue::join(thread);
}

// The active state is read once before the first wait. After that, each interval refreshes the
// filter and compares. Only a change from active to inactive logs and calls the callback; becoming
// active again is silent. `interval` and `concept_filter` are read again on every pass, so a new
// value takes effect at the next wait.
void refresh_loop(nb::handle self) {
    nb::object stop_event = self.attr("_stop_event");
    bool last_active = glue::truthy(self.attr("concept_filter").attr("is_active")());
    for (;;) {
        if (wait_event(stop_event, duration_seconds(self.attr("interval"))))
            return;
        nb::object concept_filter = self.attr("concept_filter");
        concept_filter.attr("refresh_active_configs")();
        bool current_active = glue::truthy(concept_filter.attr("is_active")());
        if (last_active && !current_active) {
            self.attr("logger").attr("warning")("Task became inactive due to time_of_day_range.");
            nb::object callback = self.attr("inactive_callback");
            if (!callback.is_none())
                callback();
        }
        last_active = current_active;
    }
}

// Returns true at once when a window is already open. Otherwise it loops: it waits for the shorter
// of the remaining time and `wait_interval`, refreshes, and checks again. It returns false when
// the stop event is set.
bool wait_for_task_activation(nb::handle self, nb::handle max_wait, nb::handle wait_interval,
                              nb::handle wait_callback) {
    nb::object concept_filter = self.attr("concept_filter");
    nb::object logger = self.attr("logger");
    nb::object stop_event = self.attr("_stop_event");
    concept_filter.attr("refresh_active_configs")();
    if (glue::truthy(concept_filter.attr("is_active")()))
        return true;
    logger.attr("warning")("Task is not active based on time_of_day_range.");
    while (!glue::truthy(concept_filter.attr("is_active")())) {
        nb::object until = concept_filter.attr("time_until_active")();
        // `max_wait` is compared with the time still left on each pass, not with the time already
        // waited. With 3 h left and a 1 h max_wait, it gives up at once.
        int within = glue::check(PyObject_RichCompareBool(until.ptr(), max_wait.ptr(), Py_LE));
        if (!within) {
            std::string text = "Task is not active based on time_of_day_range. Next active time is in " +
                               nb::cast<std::string>(nb::str(until)) +
                               ", which is longer than the max wait time of " +
                               nb::cast<std::string>(nb::str(max_wait)) + ".";
            logger.attr("warning")(text);
            return false;
        }
        logger.attr("warning")("Task is scheduled to start in " + nb::cast<std::string>(nb::str(until)) + ".");
        if (!wait_callback.is_none())
            wait_callback();
        nb::object timeout = until;
        // A shorter interval splits the wait. For example, with 10 min left and a 1 min interval,
        // it waits 1 min, refreshes, sees about 9 min left, logs again and calls the callback
        // again.
        if (!wait_interval.is_none()) {
            int shorter = glue::check(PyObject_RichCompareBool(wait_interval.ptr(), until.ptr(), Py_LT));
            if (shorter)
                timeout = nb::borrow(wait_interval);
        }
        if (wait_event(stop_event, duration_seconds(timeout)))
            return false;
        concept_filter.attr("refresh_active_configs")();
    }
    logger.attr("info")("Task is now active based on time_of_day_range.");
    return true;
}

} // namespace

// The types of the signatures and of the public attributes.
#define FILTER "morvane_protocol.utils.auto_annotation_task.concept_filter.ConceptFilter"
#define TASK_LOGGER "morvane_protocol.utils.auto_annotation_task.logger.Logger"
#define CALLBACK_OR_NONE "collections.abc.Callable[[], object] | None"

// Builds a plain Python class whose base is `object`, with its public attributes declared through
// `__annotations__`.
void bind_refresher(nb::module_ &m) {
    nb::dict attributes;
    attributes["concept_filter"] = FILTER;
    attributes["logger"] = TASK_LOGGER;
    attributes["interval"] = "datetime.timedelta";
    attributes["inactive_callback"] = CALLBACK_OR_NONE;
    glue::PyClass(m, "ConceptFilterRefresher", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                  "Keeps a concept filter's time-of-day windows current on a background thread, and waits for\n"
                  "a task's first open window.")
        .def("__init__", &refresher_init, nb::arg("concept_filter"), nb::arg("logger"), nb::arg("interval"),
             nb::arg("inactive_callback").none() = nb::none(),
             nb::sig("def __init__(self, concept_filter: " FILTER ", logger: " TASK_LOGGER
                     ", interval: datetime.timedelta, inactive_callback: " CALLBACK_OR_NONE " = None) -> None"))
        .def("start", &refresher_start, nb::sig("def start(self) -> None"),
             "Starts the refresher's daemon thread.")
        .def("stop", &refresher_stop, nb::arg("wait"), nb::sig("def stop(self, wait: bool) -> None"),
             "Stops the refresher; waits for its thread when `wait` is true.")
        .def("wait_for_task_activation", &wait_for_task_activation, nb::arg("max_wait"),
             nb::arg("wait_interval").none() = nb::none(), nb::arg("wait_callback").none() = nb::none(),
             nb::sig("def wait_for_task_activation(self, max_wait: datetime.timedelta, "
                     "wait_interval: datetime.timedelta | None = None, wait_callback: " CALLBACK_OR_NONE
                     " = None) -> bool"),
             "Waits until a time-of-day window of the filter opens, at most `max_wait`.")
        .def("_refresh_loop", &refresh_loop)
        .attr("__annotations__", attributes)
        .finish();
}

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter
