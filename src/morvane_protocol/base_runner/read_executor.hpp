#pragma once

#include "glue/glue.hpp"

#include <memory>

namespace base_runner::polling {

// The read executor of one polling loop (read_executor.cpp): a single daemon worker thread that runs
// the submitted calls in order; the interface of the interpreter's thread pools, without waiting.
class ReadExecutor {
public:
    struct State;
    // Starts the worker. Needs the GIL, like every member.
    ReadExecutor();
    ~ReadExecutor();
    ReadExecutor(const ReadExecutor &) = delete;
    ReadExecutor &operator=(const ReadExecutor &) = delete;

    // A concurrent.futures.Future of fn(arg) (fn() when `arg` is invalid). Raises RuntimeError "cannot
    // schedule new futures after shutdown" once shut down ("... after interpreter shutdown" at exit).
    nb::object submit(nb::handle fn, nb::handle arg = nb::handle());
    // Refuses further work; the worker ends after the queued calls (which `cancel_futures` cancels instead).
    void shutdown(bool cancel_futures);

private:
    std::shared_ptr<State> state_;
};

} // namespace base_runner::polling
