// Groups annotations into upload batches: Batcher.
//
// The task thread and the concept-filter refresher thread share one batcher, so each operation is
// atomic on its own (the native buffer's mutex, held only for its bookkeeping); a caller hands the
// released batch to the upload pool after the operation has returned, with nothing held.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"
#include "morvane_protocol/utils/batch_buffer.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

using Buffer = utils::batching::BatchBuffer<nb::object>;

// Checked as a signed value before the conversion, so a negative Python int cannot wrap to a huge
// size_t.
std::size_t checked_batch_size(long long batch_size) {
    // A batch size below 1 would release empty batches for ever and never upload what waits.
    if (batch_size < 1)
        glue::raise(PyExc_ValueError, "batch_size must be greater than 0");
    return static_cast<std::size_t>(batch_size);
}

using utils::auto_annotation_task::duration_seconds;

// Keeps the interval object as given, for the getter to return, beside the buffer that holds the
// same interval as seconds; the setter below updates both.
struct Batcher {
    // Members are initialised in declaration order, so max_interval is stored before the buffer. A
    // batch size below 1 or an interval whose seconds cannot be read raises before the buffer
    // exists.
    Batcher(long long batch_size, nb::object max_interval)
        : max_interval(max_interval), buffer(checked_batch_size(batch_size), duration_seconds(max_interval)) {}

    // Garbage-collector traversal: it visits the interval and every waiting item while the
    // buffer's mutex is held. A non-zero result from Py_VISIT returns from the lambda, and visit
    // stops and passes it on.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(max_interval.ptr());
        return buffer.visit([&](const nb::object &item) {
            Py_VISIT(item.ptr());
            return 0;
        });
    }
    // The drained deque is destroyed when clear returns, after the buffer's mutex has been
    // released, so the items' destructors run outside the lock.
    void clear() { std::deque<nb::object> doomed = buffer.drain(); }

    nb::object max_interval;
    Buffer buffer;
};

// The items are collected first and appended in one call, so an iteration that raises adds
// nothing. One append also keeps the items together even when another thread adds at the same
// time.
void add(Batcher &b, nb::handle items) {
    std::vector<nb::object> collected;
    if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) {
        // For an exact list or tuple, PySequence_Fast returns the same object with a new
        // reference, so the items can be read from its array directly; each one is borrowed into a
        // new reference.
        nb::object fast = nb::steal(PySequence_Fast(items.ptr(), ""));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        PyObject **elements = PySequence_Fast_ITEMS(fast.ptr());
        collected.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            collected.push_back(nb::borrow(elements[i]));
    } else {
        // Any other iterable is read completely before anything is added.
        for (nb::handle item : items)
            collected.push_back(nb::borrow(item));
    }
    b.buffer.append(std::move(collected));
}

nb::object get(Batcher &b, nb::handle force) {
    // Ages are measured on the monotonic clock, and `force` is taken by its truthiness, so any
    // object may be passed.
    std::optional<std::vector<nb::object>> batch = b.buffer.take(glue::monotonic_seconds(), glue::truthy(force));
    if (!batch)
        return nb::none();
    // PyList_SET_ITEM steals a reference, so release() hands each item's reference to the list and
    // leaves the vector's objects empty.
    nb::object list = glue::steal_or_raise(PyList_New(static_cast<Py_ssize_t>(batch->size())));
    for (std::size_t i = 0; i < batch->size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), (*batch)[i].release().ptr());
    return list;
}

// The items are the caller's own: the batcher never looks into them.
#define ITEM "typing.Any"

void body(nb::module_ &m) {
    // When the type is already bound from an earlier load, it is reattached to this module instead
    // of being bound again.
    if (glue::reattach_bound_type<Batcher>(m, "Batcher"))
        return;
    nb::class_<Batcher>(m, "Batcher", nb::type_slots(glue::GcSlots<Batcher>::slots),
                        "Collects items into batches of at most batch_size and releases one when it is full, when "
                        "max_interval has passed since the last release, or when forced. Safe to share between "
                        "threads: each call is atomic.")
        .def(nb::init<long long, nb::object>(), nb::arg("batch_size"), nb::arg("max_interval"),
             nb::sig("def __init__(self, batch_size: int, max_interval: datetime.timedelta) -> None"))
        .def("add", &add, nb::arg("items"),
             nb::sig("def add(self, items: collections.abc.Iterable[" ITEM "]) -> None"),
             "Appends every item of `items`, in order.")
        .def("get", &get, nb::arg("force") = false,
             nb::sig("def get(self, force: bool = False) -> list[" ITEM "] | None"),
             "The batch released now (a list, possibly empty), or None when none is due.")
        .def(
            "peek_last",
            [](Batcher &b) -> nb::object {
                // A copy of the reference, so the item stays in the buffer.
                std::optional<nb::object> last = b.buffer.last();
                return last ? std::move(*last) : nb::none();
            },
            nb::sig("def peek_last(self) -> " ITEM " | None"),
            "The item added last and not yet released, or None.")
        .def_prop_rw(
            "batch_size", [](Batcher &b) { return b.buffer.batch_size(); },
            [](Batcher &b, long long size) { b.buffer.set_batch_size(checked_batch_size(size)); })
        .def_prop_rw(
            "max_interval", [](Batcher &b) { return b.max_interval; },
            [](Batcher &b, nb::object interval) {
                // The interval is converted first, so a value without readable seconds raises
                // before the stored object is replaced; the two stay in step.
                b.buffer.set_max_interval_seconds(duration_seconds(interval));
                b.max_interval = std::move(interval);
            },
            nb::for_getter(nb::sig("def max_interval(self) -> datetime.timedelta")),
            nb::for_setter(nb::sig("def max_interval(self, value: datetime.timedelta, /) -> None")))
        .def_prop_ro(
            "current_batch",
            [](Batcher &b) {
                // A snapshot: later adds or releases do not change the returned list.
                nb::list out;
                for (nb::object &item : b.buffer.pending())
                    out.append(item);
                return out;
            },
            nb::sig("def current_batch(self) -> list[" ITEM "]"))
        .def_prop_ro(
            "last_flush_time",
            [](Batcher &b) -> nb::object {
                std::optional<double> t = b.buffer.last_release();
                // None until the first get(); after that, seconds on the monotonic clock, not
                // wall-clock time.
                return t ? nb::object(nb::float_(*t)) : nb::none();
            },
            nb::sig("def last_flush_time(self) -> float | None"));
}

// Registers body to run when the module named here is loaded.
glue::ModuleRegistrar reg("morvane_protocol.utils.batcher", false, &body);

} // namespace
} // namespace morvane_protocol
