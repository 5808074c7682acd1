/*
 * Implements the lock waits. An interpreter lock is acquired in signal-checking slices on the main
 * thread. NativeLock keeps its owner and depth under its own mutex and waits through wait_until. A
 * std::mutex releases the GIL only when contended. HeldLock pairs acquire with release for a
 * scope.
 */
#include "glue/locks.hpp"
#include "glue/teardown.hpp"

#include <chrono>

namespace nb = nanobind;

namespace morvane_protocol::glue {

void acquire_lock(nb::handle lock) {
    if (!is_main_thread()) {
        lock.attr("acquire")();
        return;
    }
    // kSignalSlice is converted to seconds as a double, the timeout form that acquire(blocking,
    // timeout) takes.
    const double slice = std::chrono::duration<double>(kSignalSlice).count();
    for (;;) {
        if (truthy(lock.attr("acquire")(true, slice)))
            return;
        // Each timed-out slice runs the handlers; an exception they raise leaves the loop with the
        // lock not taken.
        check_signals();
    }
}

void NativeLock::acquire() {
    const auto me = std::this_thread::get_id();
    {
        utils::MutexLock lock(mutex_);
        if (owner_ == me) {
            ++depth_;
            return;
        }
        // A default thread id means nobody owns the lock, so it is claimed at once without a wait.
        if (owner_ == std::thread::id()) {
            owner_ = me;
            depth_ = 1;
            return;
        }
    }
    // The claim runs with the mutex held right after the condition is seen true, so no other
    // thread can take the lock between the check and the claim.
    wait_until(
        mutex_, changed_, [&]() MORVANE_REQUIRES(mutex_) { return owner_ == std::thread::id(); },
        [&]() MORVANE_REQUIRES(mutex_) {
            owner_ = me;
            depth_ = 1;
        },
        std::nullopt);
}

void NativeLock::release() {
    utils::MutexLock lock(mutex_);
    // The depth check means a release with no level held changes nothing; only the last level
    // clears the owner and wakes the waiters.
    if (depth_ > 0 && --depth_ == 0) {
        owner_ = std::thread::id();
        changed_.notify_all();
    }
}

int NativeLock::release_all_locked() {
    int depth = depth_;
    owner_ = std::thread::id();
    depth_ = 0;
    changed_.notify_all();
    return depth;
}

void NativeLock::reacquire(int levels, std::optional<nb::python_error> &error) {
    const auto me = std::this_thread::get_id();
    for (;;) {
        try {
            wait_until(
                mutex_, changed_,
                [&]() MORVANE_REQUIRES(mutex_) { return owner_ == me || owner_ == std::thread::id(); },
                [&]() MORVANE_REQUIRES(mutex_) {
                    if (owner_ != me) {
                        owner_ = me;
                        depth_ = 0;
                    }
                    depth_ += levels;
                },
                std::nullopt);
            break;
        } catch (nb::python_error &e) {
            // The first handler error is kept and the wait is retried, so the caller holds the
            // lock again before the error is thrown.
            if (!error)
                error.emplace(std::move(e));
        }
    }
    if (error)
        throw std::move(*error);
}

std::unique_lock<std::mutex> lock_released(std::mutex &mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ReleaseGil nogil;
        lock.lock();
    }
    return lock;
}

HeldLock::HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    acquire_lock(lock_);
    held_ = true;
}

HeldLock::HeldLock(NativeLock &lock) : native_(&lock) {
    native_->acquire();
    held_ = true;
}

HeldLock::HeldLock(nb::handle lock, std::try_to_lock_t) : lock_(nb::borrow(lock)) {
    // Non-blocking acquire; held_ records the result, so the destructor releases only a lock that
    // was taken.
    held_ = truthy(lock_.attr("acquire")(false));
}

HeldLock::~HeldLock() {
    if (!held_)
        return;
    if (native_) {
        native_->release();
        return;
    }
    if (unwound_without_gil(lock_))
        return;
    try {
        lock_.attr("release")();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("releasing an interpreter lock");
    }
}

} // namespace morvane_protocol::glue
