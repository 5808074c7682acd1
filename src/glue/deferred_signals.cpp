#include "glue/deferred_signals.hpp"

#include "glue/gil.hpp"
#include "glue/module_registry.hpp"

#include <csignal>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

constexpr int kDeferred[] = {SIGINT, SIGTERM};

} // namespace

DeferredSignals::DeferredSignals() {
    if (!is_main_thread())
        return;
    nb::object signal = import("signal");
    nb::list noted;
    noted_ = noted;
    nb::object note = nb::cpp_function([noted](nb::handle signum, nb::handle) { nb::list(noted).append(signum); });
    for (int signum : kDeferred) {
        nb::object handler = signal.attr("getsignal")(signum);
        // SIG_DFL, SIG_IGN and a handler set outside Python (None) are not Python code: nothing to hold back.
        if (!PyCallable_Check(handler.ptr()))
            continue;
        signal.attr("signal")(signum, note);
        held_.push_back({signum, std::move(handler)});
    }
}

void DeferredSignals::restore() noexcept {
    if (held_.empty())
        return;
    try {
        nb::object signal = import("signal");
        for (const Held &h : held_)
            signal.attr("signal")(h.signum, h.handler);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("putting back a signal handler");
    }
}

void DeferredSignals::finish() {
    std::vector<Held> held = std::move(held_);
    held_.clear();
    if (held.empty())
        return;
    nb::object signal = import("signal");
    for (const Held &h : held)
        signal.attr("signal")(h.signum, h.handler);
    // A signal noted by the note handler, or one that came since and is still pending, runs its own handler.
    for (nb::handle signum : nb::list(noted_)) {
        for (const Held &h : held)
            if (nb::cast<int>(signum) == h.signum)
                h.handler(signum, nb::none());
    }
    check_signals();
}

DeferredSignals::~DeferredSignals() {
    restore();
}

} // namespace morvane_protocol::glue
