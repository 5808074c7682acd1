// Pulling items from interpreter iterators in C++: the one form of `next(iterator)` for loops that take
// items one at a time.
//
//     nanobind::object it = nanobind::iter(iterable);
//     for (nanobind::object item; (item = glue::next(it)).is_valid();)
//         use(item);
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

// next(iterator): the next item, or an invalid object once the iterator is exhausted (no StopIteration is
// raised). An error raised by the iterator propagates as nanobind::python_error. Needs the GIL.
inline nanobind::object next(nanobind::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred())
        throw nanobind::python_error();
    return nanobind::steal(item);
}

} // namespace morvane_protocol::glue
