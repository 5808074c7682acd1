// MultiAcquireSemaphore: the first-in-first-out semaphore of input permits.
#include "morvane_protocol/base_runner/semaphore.hpp"

#include "glue/errors.hpp"

#include <algorithm>
#include <string>

namespace nb = nanobind;

namespace morvane_protocol::base_runner {

MultiAcquireSemaphore::MultiAcquireSemaphore(std::int64_t value) : initial_(value), value_(value) {}

std::int64_t MultiAcquireSemaphore::value() const {
    utils::MutexLock lock(mutex_);
    return value_;
}

std::vector<std::int64_t> MultiAcquireSemaphore::waiting() const {
    utils::MutexLock lock(mutex_);
    std::vector<std::int64_t> counts;
    for (const auto &w : waiters_)
        counts.push_back(w->count);
    return counts;
}

// Grants from the head only and stops at the first request that does not fit, so a later small
// request never overtakes an earlier large one: with value_ 3 and waiters [4, 1], neither is
// granted until value_ reaches 4.
void MultiAcquireSemaphore::grant_locked() {
    while (!waiters_.empty()) {
        auto head = waiters_.front();
        if (head->count > value_)
            break;
        waiters_.pop_front();
        value_ -= head->count;
        head->granted = true;
        head->cv.notify_one();
    }
}

void MultiAcquireSemaphore::acquire(std::int64_t n) {
    if (n < 0)
        glue::raise(PyExc_ValueError, "cannot acquire a negative number of permits (" + std::to_string(n) + ")");
    if (n > initial_)
        glue::raise(PyExc_ValueError, "cannot acquire " + std::to_string(n) + " permits from a semaphore of " +
                                          std::to_string(initial_) + ": the request could never be granted");
    std::shared_ptr<Waiter> waiter;
    {
        utils::MutexLock lock(mutex_);
        // The fast path applies only with no one waiting; otherwise even a request that fits
        // queues, keeping first-in-first-out order.
        if (waiters_.empty() && value_ >= n) {
            value_ -= n;
            return;
        }
        // Shared, because grant_locked pops the waiter from waiters_ while this thread still reads
        // its flag.
        waiter = std::make_shared<Waiter>(n);
        waiters_.push_back(waiter);
    }
    try {
        glue::wait_until(
            mutex_, waiter->cv, [&]() MORVANE_REQUIRES(mutex_) { return waiter->granted; }, std::nullopt);
    } catch (nb::python_error &) {
        // A signal handler raised while we waited: the caller gets no permits and releases none, so
        // withdraw the request, or give back what a release granted it in the meantime.
        utils::MutexLock lock(mutex_);
        // A release may have granted the request between the exception and this lock; its permits
        // are then already taken from value_.
        if (waiter->granted) {
            value_ += n;
        } else {
            auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
            if (it != waiters_.end())
                waiters_.erase(it);
        }
        // Withdrawing or returning can let later requests fit: with value_ 2 and waiters [4, 1],
        // removing the 4 grants the 1.
        grant_locked();
        throw;
    }
}

void MultiAcquireSemaphore::release(std::int64_t n) {
    if (n < 0)
        glue::raise(PyExc_ValueError, "cannot release a negative number of permits (" + std::to_string(n) + ")");
    utils::MutexLock lock(mutex_);
    // No upper bound is applied, so releasing more than was acquired raises value_ above initial_.
    value_ += n;
    grant_locked();
}

} // namespace morvane_protocol::base_runner
