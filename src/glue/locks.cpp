#include "glue/locks.hpp"
#include "glue/teardown.hpp"

#include <chrono>

namespace glue {

void acquire_lock(nb::handle lock) {
    if (!is_main_thread()) {
        lock.attr("acquire")();
        return;
    }
    const double slice = std::chrono::duration<double>(kSignalSlice).count();
    for (;;) {
        if (truthy(lock.attr("acquire")(true, slice)))
            return;
        check_signals();
    }
}

HeldLock::HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    acquire_lock(lock_);
    held_ = true;
}

HeldLock::HeldLock(nb::handle lock, std::try_to_lock_t) : lock_(nb::borrow(lock)) {
    held_ = truthy(lock_.attr("acquire")(false));
}

HeldLock::~HeldLock() {
    if (!held_)
        return;
    if (unwound_without_gil(lock_))
        return;
    try {
        lock_.attr("release")();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("releasing an interpreter lock");
    }
}

} // namespace glue
