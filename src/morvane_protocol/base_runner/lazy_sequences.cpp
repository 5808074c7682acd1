// Lazy sequences: generator-like objects of the work polling.
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

// Destruction closes an unfinished sequence; a Python error from that close is reported as
// unraisable and other standard exceptions are dropped, so none leaves the destructor.
LazySeq::~LazySeq() {
    try {
        close();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("closing a lazy sequence of the work polling");
    } catch (const std::exception &) {
    }
}

nb::object LazySeq::try_next() {
    if (!impl_)
        return nb::object();
    // A reentrant call, for example from code inside impl_->next(), is refused as Python refuses a
    // running generator.
    if (running_)
        glue::raise(PyExc_ValueError, "generator already executing");
    running_ = true;
    // Clears running_ on every way out, including a rethrown failure.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{running_};
    nb::object value;
    try {
        value = impl_->next();
    } catch (...) {
        // A sequence that failed is finished, and gives back what it holds at once.
        try {
            close();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("closing a failed lazy sequence of the work polling");
        }
        throw;
    }
    // An invalid object means the sequence is exhausted, so it is closed at once.
    if (!value.is_valid())
        close();
    return value;
}

nb::object LazySeq::py_next() {
    // Called by the binding layer, also on gRPC's request thread, which the interpreter does not join.
    nb::object value = glue::park_if_unwound([&] { return try_next(); });
    if (!value.is_valid())
        throw nb::stop_iteration();
    return value;
}

void LazySeq::close() {
    if (!impl_)
        return;
    // impl_ is emptied before impl->close() runs, so a nested close or try_next sees a finished
    // sequence.
    std::unique_ptr<GenImpl> impl = std::move(impl_);
    impl->close();
}

std::string LazySeq::repr() const {
    return std::string("<") + (impl_ ? impl_->kind() : "finished lazy sequence") + ">";
}

nb::object make_seq(std::unique_ptr<GenImpl> impl) {
    return nb::cast(new LazySeq(std::move(impl)), nb::rv_policy::take_ownership);
}

namespace {

LazySeq *as_seq(nb::handle h) {
    if (h.is_valid() && nb::isinstance<LazySeq>(h))
        return nb::inst_ptr<LazySeq>(h);
    return nullptr;
}

} // namespace

// A LazySeq signals its end with an invalid object rather than StopIteration.
nb::object seq_next(nb::handle iterator) {
    if (LazySeq *s = as_seq(iterator))
        return s->try_next();
    return glue::next(iterator);
}

void close_iterable(nb::handle it) {
    if (!it.is_valid() || it.is_none())
        return;
    if (LazySeq *s = as_seq(it)) {
        s->close();
        return;
    }
    if (nb::hasattr(it, "close"))
        it.attr("close")();
}

} // namespace morvane_protocol::base_runner::polling
