// Raising interpreter exceptions from C++, the one translation of C++ errors into interpreter
// exceptions, and "report an error and carry on, but let KeyboardInterrupt and SystemExit through".
//
// Every error raised from C++ is an interpreter exception thrown as nanobind::python_error (glue::raise and
// its siblings), never a nanobind exception type or a std:: exception, so that C++ code which handles
// "every error of the Exception family" (`catch (nanobind::python_error &e)` + `e.matches(PyExc_Exception)`)
// sees all of them, with their Python type, text, cause and traceback.
#pragma once

#include "glue/glue.hpp"

#include <cerrno>
#include <string>

namespace morvane_protocol::glue {

// raise type(text)
[[noreturn]] void raise(nanobind::handle type, const std::string &text);
// raise type(str(text)), for a text made by the interpreter (a formatted str)
[[noreturn]] void raise(nanobind::handle type, nanobind::handle text);
// raise type (the class alone: queue.Empty, StopIteration)
[[noreturn]] void raise(nanobind::handle type);
// raise type(text) from cause
[[noreturn]] void raise_from(nanobind::handle type, const std::string &text, nanobind::handle cause);
// raise exc, for an exception instance
[[noreturn]] void raise_object(nanobind::handle exc);
// OSError(error, strerror(error)[, filename]): the interpreter's subclass for that errno
// (FileNotFoundError, PermissionError, ...), as the os module raises it.
[[noreturn]] void raise_errno(int error, const char *filename = nullptr);

// The translator: called inside a `catch (...)` block, sets the interpreter's error indicator from the
// exception being handled: a Python error is restored; a nanobind exception type raises the Python type
// it stands for; a standard exception raises nanobind's mapping of it (bad_alloc: MemoryError,
// invalid_argument and domain/length/range_error: ValueError, out_of_range: IndexError, overflow_error:
// OverflowError, bad_cast, which is nanobind's failed conversion: TypeError, anything else:
// RuntimeError) with a text a user can read: its what(), unless that is only a C++ name
// ("std::bad_alloc"), which is replaced by a sentence; any other C++ exception raises SystemError. A
// thread's forced unwinding (abi::__forced_unwind) is rethrown untouched, never swallowed and never bound
// to a catch clause.
//
// Bound functions need nothing: install_translator() makes nanobind's dispatcher use this one too. Use
// it where C++ meets the interpreter through the bare C API (a METH_FASTCALL entry, a type slot, the
// module's init).
void set_error_from_current_exception();

// Makes nanobind translate the C++ errors of every bound function with the translator above; once, at
// the extension's init. A forced unwinding that reaches nanobind's dispatcher (the interpreter ending a thread
// that re-took the GIL during finalization inside a bound function, such as a daemon thread in stop()) can
// neither be translated nor passed on there: that thread parks until the process ends (glue/exit.hpp).
void install_translator();

// The same, as a nanobind::python_error to throw or keep (the error indicator is left clear).
nanobind::python_error python_error_from_current_exception();

// Runs `fn`, turning any C++ error it throws into its interpreter exception (see the translator), so
// that code which handles "every error of the Exception family" sees it as one.
template <typename F> decltype(auto) as_python_errors(F &&fn) {
    try {
        return fn();
    } catch (nanobind::python_error &) {
        throw;
    } catch (...) {
        throw python_error_from_current_exception();
    }
}

// Runs `fn`. When it raises an error of the Exception family (a C++ error counts: it is translated),
// calls `report(e)` with that error as the exception being handled, so that `logger.exception(...)`
// and `exc_info=True` find its traceback, and carries on. KeyboardInterrupt, SystemExit and every
// other BaseException that is not an Exception propagate unchanged, as does an error raised by
// `report`. Returns whether `fn` completed.
//
//     glue::carry_on([&] { logger.attr("debug")(format, *args); },
//                    [&](nanobind::python_error &e) { logger.attr("exception")("Logging failed: %s", e.value());
//                    });
template <typename F, typename Report> bool carry_on(F &&fn, Report &&report) {
    std::optional<nanobind::python_error> error;
    try {
        fn();
        return true;
    } catch (nanobind::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        error.emplace(std::move(e));
    } catch (...) {
        error.emplace(python_error_from_current_exception());
    }
    HandlingException handling(*error);
    report(*error);
    return false;
}

} // namespace morvane_protocol::glue
