// The PID-controlled chance of dropping live-stream frames: FrameDropChanceController.
//
// The controller's lock is a glue::NativeLock, beside a short-lived utils::Mutex for its fields: adjust()
// holds it across the pool query (which may wait for the pool's own lock), and get() takes it too, so a
// reading that comes during an adjustment waits for it and sees its result. A thread that waits for
// the lock does so with the GIL released.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/locks.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/frame_drop.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"
#include "morvane_protocol/utils/pid_control.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

namespace pacing = utils::auto_annotation_task::pacing;
using glue::monotonic_us;
using pacing::FrameDropChance;
using utils::PidControl;

using utils::auto_annotation_task::make_timedelta;

std::int64_t to_microseconds(nb::handle interval) {
    if (!utils::auto_annotation_task::is_timedelta(interval))
        glue::raise(PyExc_TypeError, "update_interval must be a datetime.timedelta, not " +
                                         nb::cast<std::string>(interval.type().attr("__name__")));
    return static_cast<std::int64_t>(utils::auto_annotation_task::timedelta_micros(interval, "update_interval"));
}

class Controller {
public:
    // The pool's size is read once, here: a later change of it is not seen.
    Controller(nb::object executor, nb::object update_interval)
        : Controller(executor, update_interval, glue::as_python_errors([&] {
                         return pacing::queue_setpoint(nb::cast<double>(executor.attr("_max_queue_size")));
                     })) {}

    Controller(nb::object executor, nb::object update_interval, pacing::QueueSetpoint setpoint)
        : executor_(std::move(executor)), updated_interval_(std::move(update_interval)),
          core_(setpoint.threshold, to_microseconds(updated_interval_), monotonic_us()) {
        init_pid(-setpoint.remaining_capacity, setpoint.threshold);
    }

    // The controller's lock, held across the calls into the executor.
    glue::NativeLock lock;

    // ---- Steps; the caller holds the controller's lock.

    void init_pid(double min_error, double max_error) {
        // Equal errors leave no range to scale the gains by (both zero: no error at all).
        if (max_error - min_error == 0) {
            glue::raise(PyExc_ZeroDivisionError, "float division by zero");
        }
        auto s = pacing::pid_settings(min_error, max_error);
        pid_ = nb::cast(glue::as_python_errors(
            [&] { return PidControl(s.kp, s.ki, s.kd, s.integral_decay_rate, s.integral_min, s.integral_max); }));
    }

    bool due() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.due(monotonic_us());
    }

    std::int64_t since_last_update() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.since_last_update(monotonic_us());
    }

    double adjust_to(nb::handle current_size) MORVANE_EXCLUDES(mutex_) {
        const double pending = nb::cast<double>(current_size);
        PidControl &pid = nb::cast<PidControl &>(pid_);
        utils::MutexLock held_fields(mutex_);
        FrameDropChance *core = &core_; // the lambda runs within this scope, the mutex held
        return glue::as_python_errors([&] { return core->adjust(pid, pending); });
    }

    double set(double value) MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.set(value, monotonic_us());
    }

    // ---- Public operations.

    nb::object adjust() {
        glue::HeldLock held(lock);
        if (!due())
            return nb::none();
        nb::object pending = executor_.attr("get_pending_queue_size")();
        return nb::float_(adjust_to(pending));
    }

    double get() MORVANE_EXCLUDES(mutex_) {
        glue::HeldLock held(lock);
        utils::MutexLock held_fields(mutex_);
        return core_.value();
    }

    // The stored chance as it stands, without the controller's lock (the field itself).
    double current_value() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.value();
    }

    double threshold() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.threshold();
    }

    std::int64_t last_update_us() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock held_fields(mutex_);
        return core_.last_update_us();
    }

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(executor_.ptr());
        Py_VISIT(updated_interval_.ptr());
        Py_VISIT(pid_.ptr());
        return 0;
    }
    void clear() {
        executor_ = nb::none();
        updated_interval_ = nb::none();
        pid_ = nb::none();
    }

    nb::object executor_;
    nb::object updated_interval_;
    nb::object pid_;

private:
    // Taken after the controller's lock where both are held, never before it.
    utils::Mutex mutex_;
    FrameDropChance core_ MORVANE_GUARDED_BY(mutex_);
};

// The task's upload pool, whose backlog the chance follows.
#define POOL "morvane_protocol.utils.thread_pool_executor_limited_deque.ThreadPoolExecutorLimitedDeque"

void body(nb::module_ &m) {
    m.attr("PIDController") = glue::from_import("morvane_protocol.utils.pid_controller", "PIDController");
    m.attr("ThreadPoolExecutorLimitedDeque") = glue::from_import(
        "morvane_protocol.utils.thread_pool_executor_limited_deque", "ThreadPoolExecutorLimitedDeque");
    if (glue::reattach_bound_type<Controller>(m, "FrameDropChanceController"))
        return;
    nb::object one_second = make_timedelta(utils::auto_annotation_task::kMicrosPerSecond);
    nb::class_<Controller>(m, "FrameDropChanceController", nb::type_slots(glue::GcSlots<Controller>::slots),
                           "The chance with which a live stream drops frames, steered by a PID controller so that "
                           "the upload pool's backlog stays near a tenth of its capacity.")
        .def(nb::init<nb::object, nb::object>(), nb::arg("executor"), nb::arg("update_interval") = one_second,
             nb::sig("def __init__(self, executor: " POOL ", "
                     "update_interval: datetime.timedelta = datetime.timedelta(seconds=1)) -> None"))
        .def_prop_ro(
            "executor", [](Controller &c) { return c.executor_; }, nb::sig("def executor(self) -> " POOL))
        .def_prop_ro(
            "updated_interval", [](Controller &c) { return c.updated_interval_; },
            nb::sig("def updated_interval(self) -> datetime.timedelta"))
        .def_prop_ro("queue_size_threshold", [](Controller &c) { return c.threshold(); })
        .def_prop_ro("min_value", [](Controller &) { return FrameDropChance::kMinValue; })
        .def_prop_ro("max_value", [](Controller &) { return FrameDropChance::kMaxValue; })
        .def_prop_ro("_current_value", &Controller::current_value)
        .def_prop_ro("_last_time_updated", [](Controller &c) { return make_timedelta(c.last_update_us()); })
        .def_prop_ro("_pid_controller", [](Controller &c) { return c.pid_; })
        .def(
            "_init_pid_controller",
            [](Controller &c, double min_error, double max_error) {
                glue::HeldLock held(c.lock);
                c.init_pid(min_error, max_error);
            },
            nb::arg("min_error"), nb::arg("max_error"))
        .def("adjust", &Controller::adjust, nb::sig("def adjust(self) -> float | None"),
             "Recomputes the chance from the upload pool's backlog when the update interval has passed since "
             "the last adjustment, and returns it; otherwise returns None and changes nothing.")
        .def("_get_time_since_last_update", [](Controller &c) { return make_timedelta(c.since_last_update()); })
        .def(
            "_adjust_based_on_queue_size",
            [](Controller &c, nb::handle current_size) {
                glue::HeldLock held(c.lock);
                c.adjust_to(current_size);
            },
            nb::arg("current_size"))
        .def(
            "_set",
            [](Controller &c, double new_value) {
                glue::HeldLock held(c.lock);
                c.set(new_value);
            },
            nb::arg("new_value"))
        .def("get", &Controller::get, nb::sig("def get(self) -> float"),
             "The current frame-drop chance, from 0.0 to 0.9.");
}

glue::ModuleRegistrar reg("morvane_protocol.utils.auto_annotation_task.frame_drop_chance", false, &body);

} // namespace
} // namespace morvane_protocol
