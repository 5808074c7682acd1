// Pulling items from interpreter iterators in C++: the one form of `next(iterator)` for loops that take
// items one at a time.
//
//     nb::object it = nb::iter(iterable);
//     for (nb::object item; (item = glue::next(it)).is_valid();)
//         use(item);
#pragma once

#include <nanobind/nanobind.h>

namespace glue {

namespace nb = nanobind;

// next(iterator): the next item, or an invalid object once the iterator is exhausted (no StopIteration is
// raised). An error raised by the iterator propagates as nb::python_error. Needs the GIL.
inline nb::object next(nb::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred())
        throw nb::python_error();
    return nb::steal(item);
}

} // namespace glue
