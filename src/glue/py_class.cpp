#include "glue/py_class.hpp"
#include "glue/module_registry.hpp"

#include "glue/errors.hpp"
#include "glue/modules.hpp"

namespace glue {

namespace {

constexpr const char *kPackage = "morvane_protocol";

} // namespace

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
    if (scope.is_valid() && !scope.is_none())
        ns_["__module__"] = scope.attr("__name__");
    ns_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
}

nb::object PyClass::wrap(const char *builtin, nb::object fn) {
    return glue::import("builtins").attr(builtin)(fn);
}

nb::object PyClass::make_property(nb::object getter, nb::object setter) {
    return glue::import("builtins").attr("property")(getter, setter);
}

namespace {

// A callable that binds like a Python function: __get__ gives types.MethodType(self, obj) and
// __call__ forwards to the wrapped callable.
nb::handle function_like_type() {
    static ProcessRef type;
    if (!type) {
        nb::object cls = PyClass(nb::none(), "function", {})
                             .attr("__module__", nb::str(kPackage))
                             .def(
                                 "__get__",
                                 [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                                     if (obj.is_none())
                                         return nb::borrow(self);
                                     return glue::import("types").attr("MethodType")(self, obj);
                                 },
                                 nb::arg("obj").none(), nb::arg("objtype").none() = nb::none())
                             .def("__call__",
                                  [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                                      PyObject *r =
                                          PyObject_Call(self.attr("__wrapped__").ptr(), args.ptr(), kwargs.ptr());
                                      if (!r)
                                          throw nb::python_error();
                                      return nb::steal(r);
                                  })
                             .finish();
        type.set(cls);
    }
    return type.get();
}

} // namespace

nb::object PyClass::function_like(const char *name, nb::object fn) {
    nb::object method = nb::borrow(function_like_type())();
    method.attr("__wrapped__") = fn;
    method.attr("__name__") = nb::str(name);
    method.attr("__qualname__") = nb::str((name_ + "." + name).c_str());
    method.attr("__doc__") = fn.attr("__doc__");
    return method;
}

PyClass &PyClass::def_abstract(const char *name, const char *message, const char *parameters) {
    std::string text = message;
    std::string signature = std::string("def ") + name + parameters;
    nb::object method = function_like(
        name, nb::cpp_function([text](nb::args, nb::kwargs) { raise(PyExc_NotImplementedError, text); },
                               nb::name(name), nb::sig(signature.c_str())));
    method.attr("__isabstractmethod__") = true;
    ns_[name] = method;
    return *this;
}

PyClass &PyClass::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

nb::object PyClass::finish() {
    nb::object cls = metaclass_(nb::str(name_.c_str()), bases_, ns_);
    if (scope_.is_valid() && !scope_.is_none())
        nb::setattr(scope_, name_.c_str(), cls);
    return cls;
}

nb::object make_exception(nb::handle scope, const char *name, nb::handle base, const char *doc) {
    return PyClass(scope, name, {base}, doc).finish();
}

} // namespace glue
