// Signatures of the package's C++ functions for inspect.signature and help().
//
// nanobind's function objects carry their signature only as text (__nb_signature__, and the first
// line of __doc__), with annotations such as `object | None` that inspect cannot read; inspect
// refuses them ("no signature found for builtin"). install_signatures gives nanobind's function,
// method and bound-method types a read-only `__signature__`: an inspect.Signature with the real
// parameter names, kinds and default values, and no annotations. A bound method's leaves out its
// first parameter (self). A function with overloads, or a signature that is not Python syntax, has
// none (None), and inspect goes on as before.
//
// The types patched are the package's own: the extension is built with a nanobind domain of its own
// (NB_DOMAIN in CMakeLists.txt), so the functions of other nanobind extensions in the process keep theirs.
#pragma once

namespace morvane_protocol::glue {

// Idempotent; called by the package's init once nanobind is initialised.
void install_signatures();

} // namespace morvane_protocol::glue
