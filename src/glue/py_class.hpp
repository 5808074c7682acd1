// Classes whose bases are Python classes, built by calling the bases' metaclass with a namespace of
// C++ callables.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace glue {

// Builds a heap type by calling the bases' metaclass with a namespace of C++ callables.
class PyClass {
public:
    PyClass(nb::handle scope, const char *name, std::vector<nb::handle> bases, const char *doc = nullptr,
            nb::handle metaclass = nb::handle());

    template <typename F, typename... Extra> PyClass &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
        return *this;
    }
    template <typename F, typename... Extra> PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("staticmethod", nb::cpp_function(std::forward<F>(f), nb::name(name), extra...));
        return *this;
    }
    // `f` receives the class as its first argument.
    template <typename F, typename... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("classmethod", nb::cpp_function(std::forward<F>(f), nb::name(name), extra...));
        return *this;
    }
    template <typename G, typename... Extra>
    PyClass &def_property_readonly(const char *name, G &&getter, const Extra &...extra) {
        ns_[name] = make_property(
            nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name), extra...), nb::none());
        return *this;
    }
    // A method that binds exactly like a Python function: each read gives a types.MethodType, so
    // two reads compare equal (nanobind's own bound methods never do), and its __doc__ is its own text
    // (a nanobind function's begins with its signature). `f` takes self first; like def, the nb::arg
    // annotations leave self out.
    template <typename F, typename... Extra>
    PyClass &def_function(const char *name, F &&f, const Extra &...extra) {
        ns_[name] =
            function_like(name, nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...));
        return *this;
    }
    // An abstract method: its presence makes abc refuse to instantiate a subclass that leaves it
    // out; calling the base implementation raises NotImplementedError(message). `parameters` is the
    // parameter list that the method shows to inspect and help(), e.g. "(self, item)".
    PyClass &def_abstract(const char *name, const char *message,
                          const char *parameters = "(self, *args, **kwargs)");
    PyClass &attr(const char *name, nb::handle value);

    nb::object finish();

private:
    static nb::object wrap(const char *builtin, nb::object fn);
    nb::object function_like(const char *name, nb::object fn);
    static nb::object make_property(nb::object getter, nb::object setter);

    nb::handle scope_;
    std::string name_;
    nb::tuple bases_;
    nb::object metaclass_;
    nb::dict ns_;
};

// A plain exception class `name(base)` created in `scope`, with an optional docstring.
nb::object make_exception(nb::handle scope, const char *name, nb::handle base, const char *doc = nullptr);

} // namespace glue
