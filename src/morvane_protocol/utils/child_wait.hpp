// Child programs from interpreter code: starting one with the platform's error on failure, and
// waiting for one with the GIL released; on the main thread the waits run in short slices and run
// signal handlers between them (their exception propagates).
#pragma once

#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "morvane_protocol/utils/child_process.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane_protocol::utils::child_wait {

// One argument of a child's command line as the system takes it: the text encoded the way the
// interpreter encodes file names and arguments, so that a lone surrogate (an undecodable byte of a
// name or an environment variable) gets its byte back.
inline std::string os_arg(nanobind::handle text) {
    nanobind::object encoded = glue::steal_or_raise(PyUnicode_EncodeFSDefault(nanobind::str(text).ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// Text made of such arguments (a command line to be logged), decoded back the same way.
inline nanobind::str os_text(const std::string &text) {
    return glue::steal_or_raise<nanobind::str>(
        PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// What a child program wrote (its standard error, its output, lines of it in a message) as text that no byte
// can fail: read as UTF-8, with each byte that is no part of a UTF-8 character written as an escape ("\x8b"),
// which shows the byte and is text that every later step can encode. Mask a secret in the bytes, before this.
inline nanobind::str output_text(const std::string &bytes) {
    return glue::steal_or_raise<nanobind::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
}

// Child::spawn with the GIL released; a failure raises the interpreter's OSError for the program
// (FileNotFoundError when it is not on PATH). An argument holding a NUL character raises ValueError
// "embedded null byte": the child would only see the text before it.
inline std::unique_ptr<child_process::Child> spawn(const std::vector<std::string> &argv,
                                                   const child_process::Options &options) {
    for (const auto &arg : argv) {
        if (arg.find('\0') != std::string::npos)
            glue::raise(PyExc_ValueError, "embedded null byte");
    }
    std::unique_ptr<child_process::Child> child;
    int error = 0;
    std::string program;
    {
        glue::ReleaseGil nogil;
        try {
            child = child_process::Child::spawn(argv, options);
        } catch (const child_process::SpawnError &e) {
            error = e.error();
            program = e.program();
        }
    }
    if (!child)
        glue::raise_errno(error, program.c_str());
    return child;
}

// How long a slice of a child's wait lasts off the main thread.
inline constexpr std::chrono::milliseconds kOffMainSlice{1000};

// Runs `step(slice)` in the glue's timed wait until it returns true or the deadline passes; returns
// whether it returned true. `step` blocks for at most `slice`.
template <typename Step> bool sliced(Step step, std::optional<glue::Clock::time_point> deadline) {
    using std::chrono::milliseconds;
    auto timed_step = [&](std::optional<glue::Clock::time_point> until) {
        auto left = until ? std::chrono::duration_cast<milliseconds>(*until - glue::Clock::now()) : kOffMainSlice;
        return step(std::max(left, milliseconds(0)));
    };
    return glue::timed_wait(timed_step, deadline, [] { return false; }, {kOffMainSlice, std::nullopt}) ==
           glue::WaitEnd::ready;
}

// Waits for the child to end, at most until the deadline; its status once it has ended.
inline std::optional<int> wait(child_process::Child &child,
                               std::optional<glue::Clock::time_point> deadline = std::nullopt) {
    std::optional<int> status;
    sliced([&](std::chrono::milliseconds slice) { return (status = child.wait_for(slice)).has_value(); },
           deadline);
    return status;
}

// Reads the child's standard output to its end, discarding it, then waits for the child to end.
inline int drain_and_wait(child_process::Child &child) {
    sliced([&](std::chrono::milliseconds slice) { return child.drain_stdout_for(slice); }, std::nullopt);
    return *wait(child);
}

} // namespace morvane_protocol::utils::child_wait
