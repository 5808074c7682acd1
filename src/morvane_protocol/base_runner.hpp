// The runner module is built from two sources: base_runner.cpp (the runner class, its lifecycle and
// the cancellation machinery) and base_runner_polling.cpp (the work polling). These are the hooks
// through which the polling code adds its parts to the module and to the class, and the native
// pieces of the lifecycle that other sources of the package may use directly.
#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/child_registry.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace base_runner {

// Module-level functions of the work polling: `safe_copy_field` and `process_chunked_request`.
void define_polling_functions(nb::module_ &m);

// Members of `BaseRunner` that the work polling defines: `_long_poll_loop` and
// `_truncate_runner_item_output`, in that order, right after `check_admission`.
void define_polling_members(glue::PyClass &cls);

namespace polling {

// The read executor of one polling loop (base_runner_reads.cpp): a single daemon worker thread that runs
// the submitted calls in order; the interface of the interpreter's thread pools, without waiting.
class ReadExecutor {
public:
    struct State;
    // Starts the worker. Needs the GIL, like every member.
    ReadExecutor();
    ~ReadExecutor();
    ReadExecutor(const ReadExecutor &) = delete;
    ReadExecutor &operator=(const ReadExecutor &) = delete;

    // A concurrent.futures.Future of fn(arg) (fn() when `arg` is invalid). Raises RuntimeError "cannot
    // schedule new futures after shutdown" once shut down ("... after interpreter shutdown" at exit).
    nb::object submit(nb::handle fn, nb::handle arg = nb::handle());
    // Refuses further work; the worker ends after the queued calls (which `cancel_futures` cancels instead).
    void shutdown(bool cancel_futures);

private:
    std::shared_ptr<State> state_;
};

} // namespace polling

// ---------------------------------------------------------------------------------------------
// MultiAcquireSemaphore: a strictly first-in-first-out counting semaphore whose acquire and release
// take any number of permits. Bound to Python as `MultiAcquireSemaphore` (acquire(n=1),
// release(n=1)); the runner's `input_semaphore` is one.
// ---------------------------------------------------------------------------------------------
class MultiAcquireSemaphore {
public:
    explicit MultiAcquireSemaphore(std::int64_t value);

    // Takes `n` permits, waiting behind every earlier waiter. Call with the GIL held: it is released
    // while waiting, and on the main thread signal handlers run between short slices of the wait
    // (their exception propagates, and the request is withdrawn: it is never granted later).
    // Raises ValueError for n < 0 and for n above the initial count (such a request could never
    // be granted and would hold back every later request).
    void acquire(std::int64_t n = 1);
    // Returns `n` permits and grants waiting requests in order. Raises ValueError for n < 0.
    void release(std::int64_t n = 1);

    std::int64_t initial() const { return initial_; }
    std::int64_t value() const;
    // Counts of the waiting requests, oldest first.
    std::vector<std::int64_t> waiting() const;

private:
    struct Waiter {
        explicit Waiter(std::int64_t n) : count(n) {}
        std::int64_t count;
        std::condition_variable cv;
        bool granted = false;
    };
    void grant_locked();

    const std::int64_t initial_;
    mutable std::mutex mutex_;
    std::int64_t value_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The native semaphore behind a Python object, or nullptr when the object is not one (for example
// a replacement a test put in place); callers then go through the Python-level methods.
MultiAcquireSemaphore *native_semaphore(nb::handle obj);

// Children that the package waits for itself: see child_registry.hpp.

} // namespace base_runner
