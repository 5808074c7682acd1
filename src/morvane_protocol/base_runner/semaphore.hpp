#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace morvane_protocol::base_runner {

// MultiAcquireSemaphore: a strictly first-in-first-out counting semaphore whose acquire and release
// take any number of permits. Bound to Python as `MultiAcquireSemaphore` (acquire(n=1),
// release(n=1)); the runner's `input_semaphore` is one.
class MultiAcquireSemaphore {
public:
    explicit MultiAcquireSemaphore(std::int64_t value);

    // Takes `n` permits, waiting behind every earlier waiter. Call with the GIL held: it is released
    // while waiting, and on the main thread signal handlers run between short slices of the wait
    // (their exception propagates, and the request is withdrawn: it is never granted later).
    // Raises ValueError for n < 0 and for n above the initial count (such a request could never
    // be granted and would hold back every later request).
    void acquire(std::int64_t n = 1) MORVANE_EXCLUDES(mutex_);
    // Returns `n` permits and grants waiting requests in order. Raises ValueError for n < 0.
    void release(std::int64_t n = 1) MORVANE_EXCLUDES(mutex_);

    std::int64_t initial() const { return initial_; }
    std::int64_t value() const MORVANE_EXCLUDES(mutex_);
    // Counts of the waiting requests, oldest first.
    std::vector<std::int64_t> waiting() const MORVANE_EXCLUDES(mutex_);

private:
    // A waiting request; `granted` is guarded by the semaphore's mutex_.
    struct Waiter {
        explicit Waiter(std::int64_t n) : count(n) {}
        const std::int64_t count;
        std::condition_variable cv;
        bool granted = false;
    };
    void grant_locked() MORVANE_REQUIRES(mutex_);

    const std::int64_t initial_;
    mutable utils::Mutex mutex_;
    std::int64_t value_ MORVANE_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<Waiter>> waiters_ MORVANE_GUARDED_BY(mutex_);
};

} // namespace morvane_protocol::base_runner
