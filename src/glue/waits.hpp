// Waits that release the GIL, run signal handlers on the main thread and end at the interpreter's exit.
#pragma once

#include "glue/exit.hpp"
#include "glue/gil.hpp"

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nb = nanobind;

namespace glue {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kSignalSlice{20};

// A deadline `seconds` from now; a negative or absent value means no deadline.
std::optional<Clock::time_point> deadline_after(std::optional<double> seconds);

// Waits on `cv` until `ready()` holds (under `mutex`) or the deadline passes. Called with the GIL held
// and `mutex` NOT held; the GIL is released while waiting. On the main thread the wait runs in short
// slices and runs signal handlers between them with `mutex` released, propagating their exception.
// When `ready()` holds, `on_ready()` runs under `mutex` before the lock is dropped. Returns whether
// `ready()` held.
// The wait is listed for the exit hook (exit.hpp), which wakes it when the interpreter's exit begins: a
// wait that must end then (its thread is one the interpreter does not join) tests `exiting()` in `ready()`.
template <typename Ready, typename OnReady>
bool wait_until(std::mutex &mutex, std::condition_variable &cv, Ready ready, OnReady on_ready,
                std::optional<Clock::time_point> deadline) {
    const bool main = is_main_thread();
    for (;;) {
        bool ok = false;
        bool expired = false;
        {
            ReleaseGil nogil;
            ListedWait listed(mutex, cv);
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (ready()) {
                    on_ready();
                    ok = true;
                    break;
                }
                if (exiting())
                    listed.stays();
                auto now = Clock::now();
                if (deadline && now >= *deadline) {
                    expired = true;
                    break;
                }
                if (main) {
                    // One slice, then drop the lock and the wait so that signal handlers can run.
                    auto slice_end = now + kSignalSlice;
                    if (deadline && *deadline < slice_end)
                        slice_end = *deadline;
                    cv.wait_until(lock, slice_end);
                    if (ready()) {
                        on_ready();
                        ok = true;
                    }
                    break;
                }
                if (deadline)
                    cv.wait_until(lock, *deadline);
                else
                    cv.wait(lock);
            }
        }
        if (ok)
            return true;
        if (expired)
            return false;
        check_signals();
    }
}

template <typename Ready>
bool wait_until(std::mutex &mutex, std::condition_variable &cv, Ready ready,
                std::optional<Clock::time_point> deadline) {
    return wait_until(mutex, cv, ready, [] {}, deadline);
}

// Sleeps with the GIL released; on the main thread in slices, running signal handlers.
void sleep(double seconds);

// Waits until a future of the interpreter (a concurrent.futures.Future) is done or the deadline passes,
// as wait_until does: GIL released, on the main thread in slices that run signal handlers. Returns
// whether the future is done.
bool wait_future(nb::handle future, std::optional<Clock::time_point> deadline);

} // namespace glue
