// Classes whose bases are Python classes, built by calling the bases' metaclass with a namespace of
// C++ callables.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::glue {

// Builds a heap type by calling the bases' metaclass with a namespace of C++ callables.
class PyClass {
public:
    PyClass(nanobind::handle scope, const char *name, std::vector<nanobind::handle> bases,
            const char *doc = nullptr, nanobind::handle metaclass = nanobind::handle());

    template <typename F, typename... Extra> PyClass &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] =
            nanobind::cpp_function(std::forward<F>(f), nanobind::is_method(), nanobind::name(name), extra...);
        return *this;
    }
    template <typename F, typename... Extra> PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] =
            wrap("staticmethod", nanobind::cpp_function(std::forward<F>(f), nanobind::name(name), extra...));
        return *this;
    }
    // `f` receives the class as its first argument.
    template <typename F, typename... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        ns_[name] =
            wrap("classmethod", nanobind::cpp_function(std::forward<F>(f), nanobind::name(name), extra...));
        return *this;
    }
    template <typename G, typename... Extra>
    PyClass &def_property_readonly(const char *name, G &&getter, const Extra &...extra) {
        ns_[name] = make_property(
            nanobind::cpp_function(std::forward<G>(getter), nanobind::is_method(), nanobind::name(name), extra...),
            nanobind::none());
        return *this;
    }
    // A method that binds exactly like a Python function: each read gives a types.MethodType, so
    // two reads compare equal (nanobind's own bound methods never do), and its __doc__ is its own text
    // (a nanobind function's begins with its signature). `f` takes self first; like def, the nanobind::arg
    // annotations leave self out.
    template <typename F, typename... Extra>
    PyClass &def_function(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = function_like(name, nanobind::cpp_function(std::forward<F>(f), nanobind::is_method(),
                                                               nanobind::name(name), extra...));
        return *this;
    }
    // An abstract method: its presence makes abc refuse to instantiate a subclass that leaves it
    // out; calling the base implementation raises NotImplementedError(message). `parameters` is the
    // parameter list that the method shows to inspect and help(), e.g. "(self, item)".
    PyClass &def_abstract(const char *name, const char *message,
                          const char *parameters = "(self, *args, **kwargs)");
    PyClass &attr(const char *name, nanobind::handle value);

    nanobind::object finish();

private:
    static nanobind::object wrap(const char *builtin, nanobind::object fn);
    nanobind::object function_like(const char *name, nanobind::object fn);
    static nanobind::object make_property(nanobind::object getter, nanobind::object setter);

    nanobind::handle scope_;
    std::string name_;
    nanobind::tuple bases_;
    nanobind::object metaclass_;
    nanobind::dict ns_;
};

// A plain exception class `name(base)` created in `scope`, with an optional docstring.
nanobind::object make_exception(nanobind::handle scope, const char *name, nanobind::handle base,
                                const char *doc = nullptr);

} // namespace morvane_protocol::glue
