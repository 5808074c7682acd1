// Interned attribute names, for code that reads the same attributes many times (per frame, per item):
// the interpreter compares an interned name by identity, and no str is made per lookup.
//
// An InternedName is declared at namespace scope with its text and kept for the process through a
// ProcessRef (see modules.hpp): no raw PyObject* global, nothing released by a static destructor. The
// name is interned at its first use (which holds the GIL, as every attribute lookup does).
//
//     const glue::InternedName kBoundingBox("bounding_box");  // at namespace scope
//     nanobind::object box = glue::get_attr(info, kBoundingBox);    // getattr(info, "bounding_box")
#pragma once

#include "glue/modules.hpp"

namespace morvane_protocol::glue {

class InternedName {
public:
    constexpr explicit InternedName(const char *text) : text_(text) {}
    InternedName(const InternedName &) = delete;
    InternedName &operator=(const InternedName &) = delete;

    // The interned str, borrowed (needs the GIL). Raises when the interpreter cannot make it.
    nanobind::handle get() const {
        if (!ref_)
            intern();
        return ref_.get();
    }
    PyObject *ptr() const { return get().ptr(); }
    const char *text() const { return text_; }

private:
    void intern() const;

    const char *text_;
    mutable ProcessRef ref_;
};

// getattr(obj, name)
nanobind::object get_attr(nanobind::handle obj, const InternedName &name);

} // namespace morvane_protocol::glue
