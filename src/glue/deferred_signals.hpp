// Signal handlers held back while another library's Python code must not be interrupted halfway.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace morvane_protocol::glue {

// On the main thread, while it lives, the Python handlers of SIGINT and SIGTERM are held back: such a signal
// is only noted, and its handler runs in finish(). Elsewhere (where no signal handler runs) it does nothing.
//
// Python code of a library that a handler's exception interrupts halfway can leave that library broken: a
// `with` statement on a lock whose `__exit__` is interrupted before it releases the lock keeps the lock
// taken for good (gRPC takes its channel's lock that way when it opens a call).
//
//     glue::DeferredSignals deferred;
//     call = stub.attr("Method")(...);
//     deferred.finish();   // runs the handlers of the signals that came; their exception propagates
//
// Left without finish() (an exception), it puts the handlers back and drops the noted signals: the
// exception already ends what the interrupted code was part of. Needs the GIL.
class DeferredSignals {
public:
    DeferredSignals();
    ~DeferredSignals();
    DeferredSignals(const DeferredSignals &) = delete;
    DeferredSignals &operator=(const DeferredSignals &) = delete;

    void finish();

private:
    void restore() noexcept;

    struct Held {
        int signum;
        nanobind::object handler;
    };
    std::vector<Held> held_;
    nanobind::object noted_; // a list of the signal numbers that came, in order
};

} // namespace morvane_protocol::glue
