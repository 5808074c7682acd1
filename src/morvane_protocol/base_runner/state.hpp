// The native state of one runner, kept on it as `_lifecycle_state`: wakes the control connection's pauses (and the
// polling loops' waits on the send side) when the runner stops or the interpreter exits, and its reads when the
// interpreter exits, and counts the running control connections and start() calls (so that the exit can wait
// until none of them is inside native code any more). The stop flag is the runner's `is_stop` alone.
#pragma once

#include "glue/glue.hpp"
#include "glue/process.hpp"
#include "morvane_protocol/base_runner/send_events.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <atomic>

namespace morvane_protocol::base_runner {

struct RunnerState {
    // The process that made the runner: a forked child (a model's process pool) inherits the runner's exit
    // hooks, but none of its threads, and runs nothing of it.
    const pid_t owner_pid = glue::process_id();
    utils::Mutex mutex;
    std::condition_variable cv;
    bool exiting MORVANE_GUARDED_BY(mutex) = false;
    bool stopping MORVANE_GUARDED_BY(mutex) = false;
    int control_connections MORVANE_GUARDED_BY(mutex) = 0;
    int starts MORVANE_GUARDED_BY(mutex) = 0;
    bool started MORVANE_GUARDED_BY(mutex) = false;
    // stop() or force_stop() running on threads other than the main thread, and whether the interpreter's exit
    // has begun for the runner (its exit hook ran): from then on such a stop only sets the stop flags.
    int stops MORVANE_GUARDED_BY(mutex) = 0;
    bool exit_begun MORVANE_GUARDED_BY(mutex) = false;
    // A polling loop has ended while the runner was not stopping: the liveness probe fails from then on.
    std::atomic<bool> loop_ended{false};

    // Whether this is a forked child of the process that made the runner. Needs no GIL.
    bool forked_child() const { return glue::process_id() != owner_pid; }

    // The interpreter is exiting: the control connection's pauses end at once, so that its thread
    // leaves native code before the interpreter finalises; so do the loops' waits on the send side.
    void request_exit() MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) { exiting = true; });
        polling::SendEvents::get().look();
    }
    // The runner stops (its stop flag is set): the control connection's pauses end at once, and the loops' waits
    // on the send side look at the flag.
    void request_stop() MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) { stopping = true; });
        polling::SendEvents::get().look();
    }
    // Sleeps `seconds`; the runner's stop and the interpreter's exit end it at once.
    void pause(double seconds) MORVANE_EXCLUDES(mutex) {
        glue::wait_until(
            mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return exiting || stopping; },
            glue::deadline_after(seconds));
    }
    // One slice of a pause of a polling loop, with the GIL released: waits until `until` (or without limit) for
    // the runner's stop; returns whether it is stopping.
    bool wait_stopping(std::optional<glue::Clock::time_point> until) MORVANE_EXCLUDES(mutex) {
        utils::MutexLock lock(mutex);
        while (!stopping) {
            if (!until)
                cv.wait(lock.unique());
            else if (cv.wait_until(lock.unique(), *until) == std::cv_status::timeout)
                return stopping;
        }
        return true;
    }
    // Waits until `ready()` holds (tested under `mutex`), the interpreter's exit begins or `until` passes;
    // returns whether `ready()` held. What makes `ready()` hold is changed through notify().
    template <typename Ready>
    bool wait_unless_exiting(Ready ready, std::optional<glue::Clock::time_point> until = std::nullopt)
        MORVANE_EXCLUDES(mutex) {
        bool ok = false;
        glue::wait_until(
            mutex, cv,
            [&]() MORVANE_REQUIRES(mutex) { return utils::call_held(ready) || exiting || glue::exiting(); },
            [&]() MORVANE_REQUIRES(mutex) { ok = utils::call_held(ready); }, until);
        return ok;
    }
    template <typename F> void notify(F f) MORVANE_EXCLUDES(mutex) { change(f); }
    void change_control_connections(int delta) MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) { control_connections += delta; });
    }
    bool wait_control_connections_ended(double seconds) MORVANE_EXCLUDES(mutex) {
        return glue::wait_until(
            mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return control_connections == 0; },
            glue::deadline_after(seconds));
    }
    // Whether start() has been called at some time (it may still run on another thread).
    bool was_started() MORVANE_EXCLUDES(mutex) {
        utils::MutexLock lock(mutex);
        return started;
    }
    void change_starts(int delta) MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) {
            starts += delta;
            started = true;
        });
    }
    // Counts a start() that begins; false, and nothing counted, while another one runs.
    bool begin_start() MORVANE_EXCLUDES(mutex) {
        bool begun = false;
        change([&]() MORVANE_REQUIRES(mutex) {
            if (starts == 0) {
                starts = 1;
                started = true;
                begun = true;
            }
        });
        return begun;
    }
    bool wait_starts_returned(double seconds) MORVANE_EXCLUDES(mutex) {
        return glue::wait_until(
            mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return starts == 0; }, glue::deadline_after(seconds));
    }
    void change_stops(int delta) MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) { stops += delta; });
    }
    // The exit has begun: waits until the stops running on other threads have returned (at most `seconds`).
    bool begin_exit_and_wait_stops_returned(double seconds) MORVANE_EXCLUDES(mutex) {
        change([&]() MORVANE_REQUIRES(mutex) { exit_begun = true; });
        return glue::wait_until(
            mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return stops == 0; }, glue::deadline_after(seconds));
    }
    bool has_exit_begun() MORVANE_EXCLUDES(mutex) {
        utils::MutexLock lock(mutex);
        return exit_begun;
    }

private:
    // Runs `f` (which states that it runs under `mutex`) with `mutex` held, then wakes the waits.
    template <typename F> void change(F f) MORVANE_EXCLUDES(mutex) {
        {
            utils::MutexLock lock(mutex);
            utils::call_held(f);
        }
        cv.notify_all();
    }
};

constexpr const char *kStateAttr = "_lifecycle_state";

// The runner's native state, read without the class's attribute delegation; null when the runner
// has none (its construction did not get that far).
struct StateRef {
    nanobind::object holder;
    RunnerState *state = nullptr;
    RunnerState *operator->() const { return state; }
    explicit operator bool() const { return state != nullptr; }
};

StateRef state_of(nanobind::handle runner);

// Counts an activity of the runner (a control connection, a start() call) in its state for a scope;
// nothing when the runner has no state.
class CountedActivity {
public:
    using Change = void (RunnerState::*)(int);
    CountedActivity(const StateRef &state, Change change) : state_(state), change_(change) {
        if (state_)
            (state_.state->*change_)(1);
    }
    ~CountedActivity() {
        if (state_)
            (state_.state->*change_)(-1);
    }
    CountedActivity(const CountedActivity &) = delete;
    CountedActivity &operator=(const CountedActivity &) = delete;

private:
    const StateRef &state_;
    Change change_;
};

} // namespace morvane_protocol::base_runner
