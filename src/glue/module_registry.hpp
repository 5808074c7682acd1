// The package's dotted modules: each module's body registered for the package's own finder, and
// imports from C++.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

using ModuleBody = void (*)(nanobind::module_ &);

// Declares the body of one dotted module of the package. Bodies run once, at the module's first
// import, through the package's own finder on sys.meta_path, so Python's import rules (parents first,
// sys.modules, attribute on the parent) hold exactly as for source modules.
struct ModuleRegistrar {
    ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body);
};

// import name: the module sys.modules holds under the dotted `name`, imported first if need be. The one
// way C++ imports a module.
nanobind::object import(const char *name);
// getattr(import(module), attr): the `from module import attr` of a module body.
nanobind::object from_import(const char *module, const char *attr);

// Package bootstrap, used by the extension's init only.
void install_finder();
void uninstall_finder();
void purge_package_modules();

} // namespace morvane_protocol::glue
