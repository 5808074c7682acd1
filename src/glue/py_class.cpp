/*
 * Builds a Python class from C++ callables. The constructor picks the metaclass and seeds a
 * namespace dict, and each def* or attr call adds one entry to it. finish then calls the metaclass
 * with the name, bases and namespace, and sets the result on the scope. Methods from def_function
 * and def_abstract are FunctionLike instances; their heap type is made once per process on first
 * use. A caller constructs, adds members, then calls finish once.
 */
#include "glue/py_class.hpp"
#include "glue/module_registry.hpp"

#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/modules.hpp"

#include <structmember.h>

#include <cstddef>

namespace nb = nanobind;

namespace morvane_protocol::glue {

// The metaclass is the explicit one if given, else `type` when there are no bases, else the type
// of the first base. For example, a first base whose metaclass is abc.ABCMeta makes the class an
// ABC, which def_abstract relies on.
PyClass::PyClass(nb::handle scope, const char *name, std::vector<nb::handle> bases, const char *doc,
                 nb::handle metaclass)
    : scope_(scope), name_(name) {
    nb::list b;
    for (nb::handle base : bases)
        b.append(base);
    bases_ = nb::tuple(b);
    if (metaclass.is_valid() && !metaclass.is_none())
        metaclass_ = nb::borrow(metaclass);
    else if (bases.empty())
        metaclass_ = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    else
        metaclass_ = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(bases.front().ptr())));
    ns_["__qualname__"] = nb::str(name);
    // Without a scope, __module__ is left to the metaclass and finish attaches the class nowhere.
    if (scope.is_valid() && !scope.is_none())
        ns_["__module__"] = scope.attr("__name__");
    ns_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
}

// `builtin` names a callable in builtins, such as "staticmethod" or "classmethod", applied to
// `fn`.
nb::object PyClass::wrap(const char *builtin, nb::object fn) {
    return glue::import("builtins").attr(builtin)(fn);
}

nb::object PyClass::make_property(nb::object getter, nb::object setter) {
    return glue::import("builtins").attr("property")(getter, setter);
}

namespace {

// A callable that binds like a Python function: read from an instance it gives a bound method
// (types.MethodType) of that instance, so that two reads compare equal; calling it calls the callable
// it wraps (`__wrapped__`) with the same arguments, through vectorcall. Its other attributes
// (__name__, __qualname__, __doc__, __isabstractmethod__, __annotations__) live in its own dict, and it
// can be weakly referenced (weakref.WeakMethod of a bound method), as a function can.
struct FunctionLike {
    // `wrapped` is an owned reference. `dict` and `weakrefs` start null and are filled lazily by
    // the generic attribute and weakref machinery through the offsets published below.
    PyObject_HEAD PyObject *wrapped;
    PyObject *dict;
    PyObject *weakrefs;
    vectorcallfunc vectorcall;
};

FunctionLike *as_function_like(PyObject *self) {
    return reinterpret_cast<FunctionLike *>(self);
}

PyObject *function_like_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(as_function_like(self)->wrapped, args, nargsf, kwnames);
}

PyObject *function_like_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from the class, the function itself comes back. Read from an instance, each read makes
    // a new MethodType, and two such reads compare equal by __func__ and __self__.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_like_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function_like(self)->wrapped);
    Py_VISIT(as_function_like(self)->dict);
    return 0;
}

int function_like_clear(PyObject *self) {
    Py_CLEAR(as_function_like(self)->wrapped);
    Py_CLEAR(as_function_like(self)->dict);
    return 0;
}

void function_like_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The object is untracked first so that the collector never traverses it half-cleared. The
    // type is released last because the instance owned that reference.
    PyObject_GC_UnTrack(self);
    if (as_function_like(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_like_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_like_repr(PyObject *self) {
    PyObject *dict = as_function_like(self)->dict;
    // The name is a borrowed reference from the dict; without a string __qualname__ the address is
    // shown instead.
    PyObject *name = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
    if (name && PyUnicode_Check(name))
        return PyUnicode_FromFormat("<function %U>", name);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// These special member names are how PyType_FromSpec learns the offsets of the instance dict, the
// weakref list and the vectorcall pointer.
PyMemberDef function_like_members[] = {
    {"__wrapped__", T_OBJECT_EX, offsetof(FunctionLike, wrapped), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionLike, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionLike, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionLike, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_like_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_like_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&function_like_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&function_like_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&function_like_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&function_like_get)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void *>(&function_like_repr)},
    {Py_tp_members, function_like_members},
    {Py_tp_getset, function_like_getset},
    {0, nullptr},
};

// Binding through __get__ and calling the result is exactly calling the object with the instance
// first (Py_TPFLAGS_METHOD_DESCRIPTOR), so `obj.method(...)` calls it without a bound method. Only
// PyClass makes instances, and the type cannot be changed.
PyType_Spec function_like_spec = {
    "morvane_protocol.function",
    sizeof(FunctionLike),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_like_slots,
};

PyTypeObject *function_like_type() {
    static ProcessRef type;
    if (!type)
        type.set(steal_or_raise(PyType_FromSpec(&function_like_spec)));
    return reinterpret_cast<PyTypeObject *>(type.get().ptr());
}

} // namespace

nb::object PyClass::function_like(const char *name, nb::object fn) {
    // The allocation is zeroed, so `dict` and `weakrefs` start null; `wrapped` takes over fn's
    // reference.
    nb::object method = steal_or_raise(PyType_GenericAlloc(function_like_type(), 0));
    FunctionLike *f = as_function_like(method.ptr());
    f->wrapped = fn.release().ptr();
    f->vectorcall = &function_like_call;
    method.attr("__name__") = nb::str(name);
    // For class "Base" and method "run" this gives "Base.run".
    method.attr("__qualname__") = nb::str((name_ + "." + name).c_str());
    // Its own text: a nanobind function's __doc__ begins with its signature.
    nb::object signatures = nb::getattr(nb::handle(f->wrapped), "__nb_signature__", nb::none());
    // Each __nb_signature__ entry holds the docstring at index 1. With exactly one overload that
    // text is used, otherwise the wrapped function's __doc__.
    method.attr("__doc__") = !signatures.is_none() && nb::len(signatures) == 1
                                 ? nb::object(signatures[0][1])
                                 : nb::getattr(nb::handle(f->wrapped), "__doc__", nb::none());
    return method;
}

PyClass &PyClass::def_abstract(const char *name, const char *message, const char *parameters) {
    std::string text = message;
    std::string signature = std::string("def ") + name + parameters;
    nb::object method = function_like(
        name,
        nb::cpp_function([text](nb::handle, nb::args, nb::kwargs) { raise(PyExc_NotImplementedError, text); },
                         nb::is_method(), nb::name(name), nb::sig(signature.c_str())));
    // abc only counts this flag when the metaclass is ABCMeta or a subclass of it.
    method.attr("__isabstractmethod__") = true;
    ns_[name] = method;
    return *this;
}

PyClass &PyClass::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

nb::object PyClass::finish() {
    // The call has the same shape as type(name, bases, namespace).
    nb::object cls = metaclass_(nb::str(name_.c_str()), bases_, ns_);
    if (scope_.is_valid() && !scope_.is_none())
        nb::setattr(scope_, name_.c_str(), cls);
    return cls;
}

nb::object make_exception(nb::handle scope, const char *name, nb::handle base, const char *doc) {
    // The namespace holds only __qualname__, __module__ and __doc__, so the exception behaves
    // exactly like its base.
    return PyClass(scope, name, {base}, doc).finish();
}

} // namespace morvane_protocol::glue
