// Bound C++ types (nanobind::class_) of the package: registering them across repeated loads, and the
// garbage-collector slots of those whose instances hold interpreter objects.
#pragma once

#include "glue/glue.hpp"

namespace morvane_protocol::glue {

// A bound type is registered once per process (nanobind refuses a second registration). When `T` is
// registered already (a module body that runs again), sets it as `name` on `m` and returns true; the
// caller binds it only when this returns false.
//
//     if (glue::reattach_bound_type<PoolState>(m, "_PoolState")) return;
//     nanobind::class_<PoolState>(m, "_PoolState", ...);
template <typename T> bool reattach_bound_type(nanobind::module_ &m, const char *name) {
    nanobind::handle existing = nanobind::type<T>();
    if (!existing.is_valid())
        return false;
    m.attr(name) = existing;
    return true;
}

// The tp_traverse and tp_clear slots of a bound type `T` that holds interpreter objects, so that the
// cycle collector sees (and can break) cycles through them. `T` provides
// `int traverse(visitproc visit, void *arg)`, visiting every object it holds, and `void clear()`,
// dropping them.
//
//     nanobind::class_<StreamBuffer>(m, "_StreamBuffer", nanobind::type_slots(glue::GcSlots<StreamBuffer>::slots))
template <typename T> struct GcSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nanobind::inst_ready(self))
            return 0;
        return nanobind::inst_ptr<T>(self)->traverse(visit, arg);
    }
    static int clear(PyObject *self) {
        if (nanobind::inst_ready(self))
            nanobind::inst_ptr<T>(self)->clear();
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)&traverse}, {Py_tp_clear, (void *)&clear}, {0, nullptr}};
};

} // namespace morvane_protocol::glue
