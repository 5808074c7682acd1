// Locks whose waits release the GIL: an interpreter lock (threading.Lock or RLock, or any object with
// acquire() and release()) held from C++ for a scope, a re-entrant lock that lives in C++, and a short C++
// mutex taken without holding the GIL while it is contended.
#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace morvane_protocol::glue {

// A re-entrant lock kept in C++ (no interpreter object), for native state that threads hold while they
// call into the interpreter. Taking it waits with the GIL released, on the main thread in short slices
// that run the signal handlers (as wait_until): an exception that a handler raises propagates, and the
// lock is then not taken. Its mutex and condition may also guard the state it protects: a condition wait
// of the holder releases it with release_all_locked() and takes it back with reacquire().
class NativeLock {
public:
    // Takes one level. Needs the GIL.
    void acquire() MORVANE_EXCLUDES(mutex_);
    // Releases one level. Needs no GIL.
    void release() MORVANE_EXCLUDES(mutex_);
    // With mutex() held: releases every level the caller holds, wakes the waiters and returns the depth.
    int release_all_locked() MORVANE_REQUIRES(mutex_);
    // Takes `levels` more levels, waiting if another thread holds the lock. The lock is always taken: a
    // signal handler's exception raised meanwhile is kept in `error` (unless it already holds one), which
    // is thrown once the lock is held. Needs the GIL.
    void reacquire(int levels, std::optional<nanobind::python_error> &error) MORVANE_EXCLUDES(mutex_);
    // With mutex() held: whether no thread holds the lock.
    bool free_locked() const MORVANE_REQUIRES(mutex_) { return owner_ == std::thread::id(); }

    utils::Mutex &mutex() const MORVANE_RETURN_CAPABILITY(mutex_) { return mutex_; }
    std::condition_variable &changed() { return changed_; }

private:
    mutable utils::Mutex mutex_;
    std::condition_variable changed_;
    std::thread::id owner_ MORVANE_GUARDED_BY(mutex_){};
    int depth_ MORVANE_GUARDED_BY(mutex_) = 0;
};

// Takes a C++ mutex that guards a short critical section: at once when it is free, otherwise with the GIL
// released while waiting for it (its holder may need the GIL before it lets go). Needs the GIL.
std::unique_lock<std::mutex> lock_released(std::mutex &mutex);

// Holds a utils::Mutex for a scope, taken as lock_released() takes it. Needs the GIL to be constructed.
class MORVANE_SCOPED_CAPABILITY ReleasedLock {
public:
    explicit ReleasedLock(utils::Mutex &mutex) MORVANE_ACQUIRE(mutex) : lock_(lock_released(mutex.native())) {}
    ~ReleasedLock() MORVANE_RELEASE() {}
    ReleasedLock(const ReleasedLock &) = delete;
    ReleasedLock &operator=(const ReleasedLock &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// Acquires an interpreter lock; the interpreter releases the GIL while it waits. On the main thread
// the wait runs in short slices (kSignalSlice) with the signal handlers running between them; an
// exception that a handler raises propagates, and the lock is then not taken.
void acquire_lock(nanobind::handle lock);

// Holds an interpreter lock for a scope: taken by the constructor (as acquire_lock), released on
// scope exit, also when the scope is left by an exception.
//
//     glue::HeldLock held(cls.attr("_lock"));
//     glue::HeldLock maybe(self.attr("_lock"), std::try_to_lock);  if (maybe.held()) ...
//     glue::HeldLock native(state.lock);   // a NativeLock, one level
class HeldLock {
public:
    explicit HeldLock(nanobind::handle lock);
    explicit HeldLock(NativeLock &lock);
    // Takes the lock only if it is free at once; see held().
    HeldLock(nanobind::handle lock, std::try_to_lock_t);
    // An error releasing the lock is reported as unraisable, never thrown. A thread that is being
    // unwound by the interpreter's finalisation (it no longer holds the GIL) touches nothing.
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    bool held() const { return held_; }

private:
    nanobind::object lock_;
    NativeLock *native_ = nullptr;
    bool held_ = false;
};

} // namespace morvane_protocol::glue
