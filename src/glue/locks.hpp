// Holding an interpreter lock (threading.Lock or RLock, or any object with acquire() and release())
// from C++ for a scope.
#pragma once

#include "glue/glue.hpp"

#include <mutex>

namespace glue {

// Acquires an interpreter lock; the interpreter releases the GIL while it waits. On the main thread
// the wait runs in short slices (kSignalSlice) with the signal handlers running between them; an
// exception that a handler raises propagates, and the lock is then not taken.
void acquire_lock(nb::handle lock);

// Holds an interpreter lock for a scope: taken by the constructor (as acquire_lock), released on
// scope exit, also when the scope is left by an exception.
//
//     glue::HeldLock held(cls.attr("_lock"));
//     glue::HeldLock maybe(self.attr("_lock"), std::try_to_lock);  if (maybe.held()) ...
class HeldLock {
public:
    explicit HeldLock(nb::handle lock);
    // Takes the lock only if it is free at once; see held().
    HeldLock(nb::handle lock, std::try_to_lock_t);
    // An error releasing the lock is reported as unraisable, never thrown. A thread that is being
    // unwound by the interpreter's finalisation (it no longer holds the GIL) touches nothing.
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    bool held() const { return held_; }

private:
    nb::object lock_;
    bool held_ = false;
};

} // namespace glue
