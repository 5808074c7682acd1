/*
 * Maps dotted module names to their bodies and serves them through a finder class placed on
 * sys.meta_path. find_spec answers only for registered names, create_module leaves module creation
 * to the import system, and exec_module runs the registered body on the new module. The bootstrap
 * functions add or remove the finder and drop the package's entries from sys.modules.
 */
#include "glue/module_registry.hpp"

#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/modules.hpp"
#include "glue/py_class.hpp"

#include <map>
#include <string>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

constexpr const char *kPackage = "morvane_protocol";

struct ModuleEntry {
    bool is_package;
    ModuleBody body;
};

// A function-local static, so a registrar in another file can add its entry during static
// initialisation whatever order the files' globals are built in.
std::map<std::string, ModuleEntry> &registry() {
    static std::map<std::string, ModuleEntry> modules;
    return modules;
}

// The finder lives for the whole process.
ProcessRef g_finder;

nb::object find_spec(nb::handle self, nb::str name, nb::handle /*path*/, nb::handle /*target*/) {
    // An unregistered name gets None, so the import system goes on to the next finder on
    // sys.meta_path.
    auto it = registry().find(nb::cast<std::string>(name));
    if (it == registry().end())
        return nb::none();
    nb::object machinery = import("importlib.machinery");
    return machinery.attr("ModuleSpec")(name, self, nb::arg("is_package") = it->second.is_package);
}

nb::object create_module(nb::handle, nb::handle) {
    // Returning None makes the import system create the default module object, which exec_module
    // then fills.
    return nb::none();
}

void exec_module(nb::handle, nb::handle module) {
    auto name = nb::cast<std::string>(module.attr("__name__"));
    auto it = registry().find(name);
    if (it == registry().end())
        raise(PyExc_ImportError, "no module body for " + name);
    nb::module_ m = nb::borrow<nb::module_>(module);
    it->second.body(m);
}

} // namespace

ModuleRegistrar::ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body) {
    // Registering the same name again replaces the earlier body.
    registry()[dotted_name] = ModuleEntry{is_package, body};
}

nb::object import(const char *name) {
    return nb::module_::import_(name);
}

nb::object from_import(const char *module, const char *attr) {
    nb::object m = import(module);
    // A missing attribute becomes ImportError with the message form of Python's own from-import,
    // such as cannot import name 'X' from 'm'.
    if (!nb::hasattr(m, attr)) {
        std::string msg = std::string("cannot import name '") + attr + "' from '" + module + "'";
        raise(PyExc_ImportError, msg);
    }
    return m.attr(attr);
}

void install_finder() {
    // The finder class and its instance are made once per process; later calls only check
    // sys.meta_path again.
    if (!g_finder) {
        nb::object cls = PyClass(nb::none(), "_PackageFinder", {})
                             .def("find_spec", &find_spec, nb::arg("name"), nb::arg("path") = nb::none(),
                                  nb::arg("target") = nb::none())
                             .def("create_module", &create_module)
                             .def("exec_module", &exec_module)
                             .attr("__module__", nb::str(kPackage))
                             .finish();
        g_finder.set(cls());
    }
    nb::list meta_path = nb::borrow<nb::list>(import("sys").attr("meta_path"));
    for (nb::handle entry : meta_path)
        if (entry.is(g_finder.get()))
            return;
    // Inserted at the front, so it is asked before the standard path finders.
    meta_path.insert(0, g_finder.get());
}

void uninstall_finder() {
    if (!g_finder)
        return;
    nb::list meta_path = nb::borrow<nb::list>(import("sys").attr("meta_path"));
    // Loops because list.remove drops only the first occurrence.
    while (nb::cast<bool>(meta_path.attr("__contains__")(g_finder.get())))
        meta_path.attr("remove")(g_finder.get());
}

void purge_package_modules() {
    nb::dict modules = nb::borrow<nb::dict>(import("sys").attr("modules"));
    std::string prefix = std::string(kPackage) + ".";
    // Keys are collected first because a dict cannot be changed while it is being iterated.
    nb::list doomed;
    for (auto [key, value] : modules) {
        if (!nb::isinstance<nb::str>(key))
            continue;
        auto name = nb::cast<std::string>(key);
        // The prefix includes the dot, so morvane_protocol.x matches while morvane_protocol_other
        // does not.
        if (name == kPackage || name.rfind(prefix, 0) == 0)
            doomed.append(key);
    }
    for (nb::handle key : doomed)
        check(PyDict_DelItem(modules.ptr(), key.ptr()));
}

} // namespace morvane_protocol::glue
