// Waits that release the GIL, run signal handlers on the main thread and end at the interpreter's exit.
#pragma once

#include "glue/clock.hpp"
#include "glue/exit.hpp"
#include "glue/gil.hpp"
#include "morvane_protocol/utils/child_origins.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

namespace morvane_protocol::glue {

inline constexpr std::chrono::milliseconds kSignalSlice{20};

// A deadline `seconds` from now; a negative or absent value means no deadline.
std::optional<Clock::time_point> deadline_after(std::optional<double> seconds);

// While it lives on the main thread (with the GIL held to construct and destroy it), a signal that has
// a Python handler wakes the wait on `cv` (guarded by `mutex`) through the interpreter's wake-up
// descriptor, so that the wait need not poll for signals. Inactive (active() false) when a wake-up
// descriptor of the program's own is set: that one is left in place and the wait polls in slices.
class SignalWake {
public:
    SignalWake(utils::Mutex &mutex, std::condition_variable &cv);
    ~SignalWake();
    SignalWake(const SignalWake &) = delete;
    SignalWake &operator=(const SignalWake &) = delete;

    bool active() const { return active_; }
    // Whether a signal arrived since the last call to take_signal() (clears it). Needs no GIL.
    static bool take_signal();
    // Whether a signal arrived and is not yet taken. Needs no GIL.
    static bool signalled();

private:
    bool active_ = false;
    int previous_fd_ = -1;
    utils::Mutex *previous_mutex_ = nullptr;
    std::condition_variable *previous_cv_ = nullptr;
};

// How a timed wait ended.
enum class WaitEnd { ready, expired, stopped };

// Options of a timed wait.
struct WaitSlices {
    // Off the main thread, the longest slice: for a step that nothing wakes when `should_stop` turns
    // true. By default a slice lasts until the deadline.
    std::optional<Clock::duration> off_main;
    // On the main thread, the slice; by default kSignalSlice.
    std::optional<Clock::duration> main_woken;
    // On the main thread, a signal wakes the step (SignalWake): a slice lasts until the deadline, as off it.
    bool main_signal_woken = false;
};

// The one timed wait. Runs `step(until)` with the GIL released until it returns true (WaitEnd::ready),
// the deadline passes (expired) or `should_stop()` holds (stopped; tested with the GIL held between
// slices). `step` returns false at `until` at the latest (std::nullopt: no limit), earlier if it likes.
// On the main thread the wait runs in slices of kSignalSlice (or `slices.main_woken`; none when a signal
// wakes the step) and runs the pending signal handlers between them, propagating their exception.
// Off the main thread a slice lasts until the deadline, or `slices.off_main`.
template <typename Step, typename Stop>
WaitEnd timed_wait(Step &&step, std::optional<Clock::time_point> deadline, Stop &&should_stop,
                   WaitSlices slices = {}, bool main = is_main_thread()) {
    // Meanwhile the main thread starts no child (but for a signal handler that it runs): what the kernel hangs
    // under it is adopted (the reaper of process clean-up tells so).
    utils::MainThreadWaits waiting(main);
    for (;;) {
        std::optional<Clock::time_point> until = deadline;
        std::optional<Clock::duration> slice = slices.off_main;
        if (main && slices.main_signal_woken)
            slice = std::nullopt;
        else if (main)
            slice = slices.main_woken.value_or(kSignalSlice);
        if (slice) {
            auto end = Clock::now() + *slice;
            if (!until || end < *until)
                until = end;
        }
        bool done;
        {
            ReleaseGil nogil;
            done = step(until);
        }
        if (done)
            return WaitEnd::ready;
        if (deadline && Clock::now() >= *deadline)
            return WaitEnd::expired;
        if (main) {
            check_signals();
            waiting.resume();
        }
        if (should_stop())
            return WaitEnd::stopped;
    }
}

template <typename Step> WaitEnd timed_wait(Step &&step, std::optional<Clock::time_point> deadline) {
    return timed_wait(std::forward<Step>(step), deadline, [] { return false; });
}

// Waits on `cv` until `ready()` holds (under `mutex`) or the deadline passes: the timed wait with a
// condition. Called with the GIL held and `mutex` NOT held; the GIL is released while waiting. On the
// main thread signal handlers run between slices with `mutex` released, propagating their exception; a
// signal wakes the wait at once (SignalWake), which otherwise sleeps until its deadline: it wakes for
// nothing else. When `ready()` holds, `on_ready()` runs under `mutex` before the lock is dropped. Returns
// whether `ready()` held. `ready` and `on_ready` state the lock they run under
// (`[&]() MORVANE_REQUIRES(mutex_) { ... }`, utils/thread_safety.hpp).
// The wait is listed for the exit hook (exit.hpp), which wakes it when the interpreter's exit begins: a
// wait that must end then (its thread is one the interpreter does not join) tests `exiting()` in `ready()`.
template <typename Ready, typename OnReady>
bool wait_until(utils::Mutex &mutex, std::condition_variable &cv, Ready ready, OnReady on_ready,
                std::optional<Clock::time_point> deadline) MORVANE_EXCLUDES(mutex) {
    const bool main = is_main_thread();
    std::optional<SignalWake> wake;
    WaitSlices slices;
    if (main) {
        wake.emplace(mutex, cv);
        if (wake->active())
            slices.main_signal_woken = true;
    }
    // The first slice on the main thread is a short one: a signal that came before the wake-up was in
    // place is handled after it, as without it.
    bool first = true;
    auto step = [&](std::optional<Clock::time_point> until) MORVANE_EXCLUDES(mutex) {
        if (first && main) {
            first = false;
            const auto short_slice = Clock::now() + kSignalSlice;
            until = until ? std::min(*until, short_slice) : short_slice;
        }
        ListedWait listed(mutex, cv);
        utils::MutexLock lock(mutex);
        for (;;) {
            if (utils::call_held(ready)) {
                utils::call_held(on_ready);
                return true;
            }
            if (exiting())
                listed.stays();
            if (main && SignalWake::take_signal())
                return false;
            if (until && Clock::now() >= *until)
                return false;
            if (until)
                cv.wait_until(lock.unique(), *until);
            else
                cv.wait(lock.unique());
            if (main) {
                // One slice, then drop the lock and the wait so that signal handlers can run.
                if (utils::call_held(ready)) {
                    utils::call_held(on_ready);
                    return true;
                }
                return false;
            }
        }
    };
    return timed_wait(
               step, deadline, [] { return false; }, slices, main) == WaitEnd::ready;
}

template <typename Ready>
bool wait_until(utils::Mutex &mutex, std::condition_variable &cv, Ready ready,
                std::optional<Clock::time_point> deadline) MORVANE_EXCLUDES(mutex) {
    return wait_until(
        mutex, cv, ready, [] {}, deadline);
}

// Sleeps with the GIL released; on the main thread in slices, running signal handlers.
void sleep(double seconds);

// Waits until a future of the interpreter (a concurrent.futures.Future) is done or the deadline passes,
// as wait_until does: GIL released, on the main thread in slices that run signal handlers. Returns
// whether the future is done.
bool wait_future(nanobind::handle future, std::optional<Clock::time_point> deadline);

} // namespace morvane_protocol::glue
