// The __signature__ of nanobind's function types; see signatures.hpp.
#include "glue/signatures.hpp"

#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"

#include <string>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

// A default value known only as source text (a custom nb::sig): shown as that text.
nb::object default_text(nb::str text) {
    static ProcessRef type;
    if (!type)
        type.set(PyClass(nb::none(), "default", {})
                     .attr("__module__", nb::str("morvane_protocol"))
                     .def("__repr__", [](nb::handle self) { return nb::str(self.attr("text")); })
                     .finish());
    nb::object value = type.get()();
    value.attr("text") = text;
    return value;
}

// The value of one default node of the parsed signature text: a placeholder "\N" of nanobind (made a
// name __nb_default_N before parsing) is the N-th of `defaults`; a literal is itself, except `...` (a
// keyword that may be left out, without a value of its own), shown as that text; a dotted name (the
// fully qualified names that typed signatures use, such as an enumeration's member) is the object it
// names; anything else is shown as its text.
nb::object default_value(nb::handle node, nb::handle defaults, nb::handle ast) {
    if (nb::isinstance(node, ast.attr("Name"))) {
        std::string id = nb::cast<std::string>(node.attr("id"));
        static const std::string prefix = "__nb_default_";
        if (id.rfind(prefix, 0) == 0 && !defaults.is_none())
            return defaults[std::stoul(id.substr(prefix.size()))];
    }
    nb::str text = nb::str(ast.attr("unparse")(node));
    try {
        nb::object value = ast.attr("literal_eval")(node);
        return value.is(Py_Ellipsis) ? default_text(text) : value;
    } catch (nb::python_error &) {
    }
    if (nb::isinstance(node, ast.attr("Attribute"))) {
        try {
            return glue::import("pkgutil").attr("resolve_name")(text);
        } catch (nb::python_error &) {
        }
    }
    return default_text(text);
}

nb::object signature_of(nb::handle func, bool drop_first) {
    nb::object sigs = nb::getattr(func, "__nb_signature__", nb::none());
    if (sigs.is_none() || nb::len(sigs) != 1)
        return nb::none();
    nb::object entry = sigs[0];
    nb::object text = entry[0], defaults = entry[2];
    nb::object ast = glue::import("ast");
    nb::object inspect = glue::import("inspect");
    nb::object source = glue::import("re").attr("sub")(R"(\\(\d+))", R"(__nb_default_\1)", text);
    nb::object args = ast.attr("parse")(nb::str("{}:\n    pass").format(source)).attr("body")[0].attr("args");

    nb::object Parameter = inspect.attr("Parameter");
    nb::list params;
    auto add = [&](nb::handle arg, const char *kind, nb::handle default_node) {
        nb::object name = arg.attr("arg");
        if (default_node.is_none())
            params.append(Parameter(name, Parameter.attr(kind)));
        else
            params.append(Parameter(name, Parameter.attr(kind),
                                    nb::arg("default") = default_value(default_node, defaults, ast)));
    };
    // Positional parameters: their defaults are the last len(defaults) of them.
    nb::list positional;
    for (nb::handle a : args.attr("posonlyargs"))
        positional.append(nb::make_tuple(a, "POSITIONAL_ONLY"));
    for (nb::handle a : args.attr("args"))
        positional.append(nb::make_tuple(a, "POSITIONAL_OR_KEYWORD"));
    nb::object positional_defaults = args.attr("defaults");
    size_t first_default = nb::len(positional) - nb::len(positional_defaults);
    for (size_t i = 0; i < nb::len(positional); ++i) {
        nb::object kind = positional[i][1];
        add(positional[i][0], nb::cast<std::string>(kind).c_str(),
            i >= first_default ? nb::object(positional_defaults[i - first_default]) : nb::none());
    }
    if (!args.attr("vararg").is_none())
        add(args.attr("vararg"), "VAR_POSITIONAL", nb::none());
    nb::object kw_defaults = args.attr("kw_defaults");
    size_t k = 0;
    for (nb::handle a : args.attr("kwonlyargs"))
        add(a, "KEYWORD_ONLY", kw_defaults[k++]);
    if (!args.attr("kwarg").is_none())
        add(args.attr("kwarg"), "VAR_KEYWORD", nb::none());

    if (drop_first) {
        if (nb::len(params) == 0)
            return nb::none();
        params.attr("pop")(0);
    }
    return inspect.attr("Signature")(params);
}

// Introspection never fails because of this attribute: what cannot be read gives None.
PyObject *guarded(PyObject *func, bool drop_first) {
    try {
        return signature_of(func, drop_first).release().ptr();
    } catch (nb::python_error &) {
    } catch (...) {
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject *function_signature(PyObject *self, void *) {
    return guarded(self, false);
}

PyObject *bound_method_signature(PyObject *self, void *) {
    nb::object func = nb::getattr(nb::handle(self), "__func__", nb::none());
    if (func.is_none()) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return guarded(func.ptr(), true);
}

char kSignatureName[] = "__signature__";
char kSignatureDoc[] = "The parameters of the function, for inspect.signature.";
PyGetSetDef function_getset = {kSignatureName, function_signature, nullptr, kSignatureDoc, nullptr};
PyGetSetDef bound_method_getset = {kSignatureName, bound_method_signature, nullptr, kSignatureDoc, nullptr};

void add_getset(PyTypeObject *type, PyGetSetDef *def) {
    nb::object descriptor = steal_or_raise(PyDescr_NewGetSet(type, def));
    // nanobind's function types are immutable to Python code; their dictionaries are those of heap types.
    check(PyDict_SetItemString(type->tp_dict, kSignatureName, descriptor.ptr()));
    PyType_Modified(type);
}

} // namespace

void install_signatures() {
    nb::object function = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object instance = nb::int_(0);
    descrgetfunc bind = Py_TYPE(method.ptr())->tp_descr_get;
    if (!bind)
        raise(PyExc_SystemError, "nanobind's method type does not bind");
    nb::object bound = steal_or_raise(bind(method.ptr(), instance.ptr(), (PyObject *)Py_TYPE(instance.ptr())));
    add_getset(Py_TYPE(function.ptr()), &function_getset);
    add_getset(Py_TYPE(method.ptr()), &function_getset);
    add_getset(Py_TYPE(bound.ptr()), &bound_method_getset);
}

} // namespace morvane_protocol::glue
