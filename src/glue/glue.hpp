// Interpreter glue shared by every module of the package: module registration, classes with Python
// bases, GIL-releasing waits that keep signal handlers running, environment parsing and logging.
// Beside it: glue/modules.hpp (references kept for the process), glue/errors.hpp (raising, the one
// C++-to-Python translator, carry_on), glue/locks.hpp (holding interpreter locks),
// glue/native_types.hpp (bound C++ types), glue/threads.hpp (threads with C++ targets, their exit-safe
// join, components stopped at exit), glue/exit.hpp (waits and the interpreter's exit) and
// glue/package_init.hpp (the extension's init).
#pragma once

#include "exit.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace glue {

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

using ModuleBody = void (*)(nb::module_ &);

// Declares the body of one dotted module of the package. Bodies run once, at the module's first
// import, through the package's own finder on sys.meta_path, so Python's import rules (parents first,
// sys.modules, attribute on the parent) hold exactly as for source modules.
struct ModuleRegistrar {
    ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body);
};

// import name: the module sys.modules holds under the dotted `name`, imported first if need be. The one
// way C++ imports a module.
nb::object import(const char *name);
// getattr(import(module), attr): the `from module import attr` of a module body.
nb::object from_import(const char *module, const char *attr);

// Package bootstrap, used by the extension's init only.
void install_finder();
void uninstall_finder();
void purge_package_modules();

// ---------------------------------------------------------------------------------------------
// Classes whose bases are Python classes
// ---------------------------------------------------------------------------------------------

// Builds a heap type by calling the bases' metaclass with a namespace of C++ callables.
class PyClass {
public:
    PyClass(nb::handle scope, const char *name, std::vector<nb::handle> bases, const char *doc = nullptr,
            nb::handle metaclass = nb::handle());

    template <typename F, typename... Extra> PyClass &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("staticmethod", nb::cpp_function(std::forward<F>(f), nb::name(name), extra...));
        return *this;
    }
    // `f` receives the class as its first argument.
    template <typename F, typename... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("classmethod", nb::cpp_function(std::forward<F>(f), nb::name(name), extra...));
        return *this;
    }
    template <typename G> PyClass &def_property_readonly(const char *name, G &&getter) {
        ns_[name] = make_property(nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name)),
                                  nb::none());
        return *this;
    }
    template <typename G, typename S> PyClass &def_property(const char *name, G &&getter, S &&setter) {
        ns_[name] = make_property(nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name)),
                                  nb::cpp_function(std::forward<S>(setter), nb::is_method(), nb::name(name)));
        return *this;
    }
    // A method that binds exactly like a Python function: each read gives a types.MethodType, so
    // two reads compare equal (nanobind's own bound methods never do).
    template <typename F, typename... Extra>
    PyClass &def_function(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = function_like(name, nb::cpp_function(std::forward<F>(f), nb::name(name), extra...));
        return *this;
    }
    // An abstract method: its presence makes abc refuse to instantiate a subclass that leaves it
    // out; calling the base implementation raises NotImplementedError(message). `parameters` is the
    // parameter list that the method shows to inspect and help(), e.g. "(self, item)".
    PyClass &def_abstract(const char *name, const char *message, const char *parameters = "(self, *args, **kwargs)");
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

// ---------------------------------------------------------------------------------------------
// The GIL, signals and waits
// ---------------------------------------------------------------------------------------------

// Releases the GIL for a scope. A thread that wants the GIL back after the interpreter began to
// finalise parks for good (see exit.hpp): it is never unwound through the frames of this scope.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { restore_thread(state_); }
    ReleaseGil(const ReleaseGil &) = delete;
    ReleaseGil &operator=(const ReleaseGil &) = delete;

private:
    PyThreadState *state_;
};

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kSignalSlice{20};

// True on the interpreter's main thread (where Python signal handlers run). Needs the GIL.
bool is_main_thread();

// Runs pending Python signal handlers; throws nb::python_error with their exception. Needs the GIL.
void check_signals();

// A deadline `seconds` from now; a negative or absent value means no deadline.
std::optional<Clock::time_point> deadline_after(std::optional<double> seconds);

// Waits on `cv` until `ready()` holds (under `mutex`) or the deadline passes. Called with the GIL held
// and `mutex` NOT held; the GIL is released while waiting. On the main thread the wait runs in short
// slices and runs signal handlers between them with `mutex` released, propagating their exception.
// When `ready()` holds, `on_ready()` runs under `mutex` before the lock is dropped. Returns whether
// `ready()` held.
// The wait is listed for the exit hook (exit.hpp), which wakes it when the interpreter's exit begins: a
// wait that must end then (its thread is one the interpreter does not join) tests `exiting()` in `ready()`.
template <typename Ready, typename OnReady>
bool wait_until(std::mutex &mutex, std::condition_variable &cv, Ready ready, OnReady on_ready,
                std::optional<Clock::time_point> deadline) {
    const bool main = is_main_thread();
    for (;;) {
        bool ok = false;
        bool expired = false;
        {
            ReleaseGil nogil;
            ListedWait listed(mutex, cv);
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (ready()) {
                    on_ready();
                    ok = true;
                    break;
                }
                if (exiting())
                    listed.stays();
                auto now = Clock::now();
                if (deadline && now >= *deadline) {
                    expired = true;
                    break;
                }
                if (main) {
                    // One slice, then drop the lock and the wait so that signal handlers can run.
                    auto slice_end = now + kSignalSlice;
                    if (deadline && *deadline < slice_end)
                        slice_end = *deadline;
                    cv.wait_until(lock, slice_end);
                    if (ready()) {
                        on_ready();
                        ok = true;
                    }
                    break;
                }
                if (deadline)
                    cv.wait_until(lock, *deadline);
                else
                    cv.wait(lock);
            }
        }
        if (ok)
            return true;
        if (expired)
            return false;
        check_signals();
    }
}

template <typename Ready>
bool wait_until(std::mutex &mutex, std::condition_variable &cv, Ready ready,
                std::optional<Clock::time_point> deadline) {
    return wait_until(mutex, cv, ready, [] {}, deadline);
}

// Sleeps with the GIL released; on the main thread in slices, running signal handlers.
void sleep(double seconds);

// Waits until a future of the interpreter (a concurrent.futures.Future) is done or the deadline passes,
// as wait_until does: GIL released, on the main thread in slices that run signal handlers. Returns
// whether the future is done.
bool wait_future(nb::handle future, std::optional<Clock::time_point> deadline);

// ---------------------------------------------------------------------------------------------
// Environment and the exception being handled
// ---------------------------------------------------------------------------------------------

// A boolean flag: the value (or `default_text` when unset), lower-cased, is "true", "1" or "yes".
bool env_flag(const char *name, const char *default_text);

// The variable converted with the interpreter's own int(text), or `fallback` when it is unset.
// A malformed value raises the interpreter's ValueError.
nb::object env_int(const char *name, nb::handle fallback);

// The variable's text, or std::nullopt when unset.
std::optional<std::string> env_text(const char *name);

// Makes a caught Python exception the one being handled (what `sys.exception()` returns) for a scope,
// as inside an `except` block, so that `logger.exception(...)` and `exc_info=True` find its traceback.
class HandlingException {
public:
    explicit HandlingException(nb::python_error &e) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    // The same for an exception object that was never raised.
    explicit HandlingException(nb::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingException(const HandlingException &) = delete;
    HandlingException &operator=(const HandlingException &) = delete;

private:
    PyObject *previous_;
};

// The truth of a Python value (bool(value)); an exception from __bool__ propagates.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

} // namespace glue
