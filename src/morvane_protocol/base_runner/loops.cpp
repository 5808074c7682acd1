// The polling loops: one per thread, each running iterations until the runner stops.
#include "morvane_protocol/base_runner/liveness.hpp"
#include "morvane_protocol/base_runner/polling.hpp"
#include "morvane_protocol/utils/child_origins.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

// A pause of the polling loop; it ends early once the runner is stopping, so that a stop (and the process exit
// that follows it) never waits for a back-off, nor races a call that the loop would open after it. stop() wakes
// it at once; the stop flag is also read every kStopCheck, for a flag set without stop().
void pause(Loop &loop, double seconds) {
    constexpr std::chrono::milliseconds kStopCheck{50};
    auto stopped = [&] {
        return truthy(loop.runner.attr("is_stop"));
    };
    if (stopped())
        return;
    StateRef state = state_of(loop.runner);
    RunnerState unstopped; // a runner without native state: only its flag ends the pause
    RunnerState &waited = state ? *state.state : unstopped;
    auto step = [&](std::optional<glue::Clock::time_point> until) {
        return waited.wait_stopping(until);
    };
    glue::timed_wait(step, glue::deadline_after(std::max(seconds, 0.0)), stopped, {kStopCheck, std::nullopt});
}

std::shared_ptr<ReadExecutor> new_executor() {
    return std::make_shared<ReadExecutor>();
}

void replace_executor(Loop &loop) {
    std::shared_ptr<ReadExecutor> old = loop.executor;
    loop.executor = new_executor();
    old->shutdown(false);
}

std::shared_ptr<SendBacklog> new_send_backlog(long long loops) {
    return std::make_shared<SendBacklog>(kSendBacklog, nb::cast<long long>(g_module.attr("_SEND_BACKLOG_BYTES")),
                                         loops, as_double(g_module.attr("_SEND_MIN_RATE")));
}

namespace {

// What ended a loop, for its log line: the type and text of the exception (the status code and details of a
// gRPC error).
std::string why_loop_ended(nb::handle value) {
    if (PyObject_IsInstance(value.ptr(), glue::import("grpc").attr("RpcError").ptr()) == 1) {
        std::string text = "gRPC error " + nb::cast<std::string>(nb::str(rpc_code(value)));
        nb::object details = nb::hasattr(value, "details") ? value.attr("details")() : nb::none();
        if (!details.is_none())
            text += ": " + nb::cast<std::string>(nb::str(details));
        return text;
    }
    std::string name = nb::cast<std::string>(nb::str(value.type().attr("__qualname__")));
    std::string text = nb::cast<std::string>(nb::str(value));
    return text.empty() ? name : name + ": " + text;
}

// A loop that ends while the runner is not stopping leaves the runner with one loop fewer (with none, for a
// single loop): it says which loop and why, and from then on the liveness probe fails, so that an orchestrator
// restarts the runner. `failure` is the exception that ended it (or the interrupt that an iteration ended it
// with: a model's KeyboardInterrupt, or Ctrl-C on a single loop), invalid when it returned after a stop. An
// interrupt that comes out of the loop itself is the long-poll loop's to report: its process exits.
void report_loop_end(nb::handle runner, long long index, long long count, nb::handle failure, bool raised) {
    try {
        if (failure.is_valid() &&
            !(raised && PyErr_GivenExceptionMatches(failure.ptr(), PyExc_KeyboardInterrupt))) {
            std::string why = why_loop_ended(failure);
            glue::log_with_exception(runner.attr("logger"), "error", failure, "Polling loop %d of %d ended: %s",
                                     index, count, why.c_str());
        }
        if (truthy(runner.attr("is_stop")))
            return;
        liveness::loop_ended(runner);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("reporting the end of a polling loop");
    }
}

void single_thread_loop(nb::object runner, bool is_primary_thread, long long index, long long count,
                        std::shared_ptr<SendBacklog> backlog, std::shared_ptr<SendWatch> watch) {
    if (count > 1) {
        // The pool gives a thread whose loop has ended to the next loop it starts: a loop's log lines carry the
        // name of its own index.
        nb::setattr(glue::import("threading").attr("current_thread")(), "name",
                    nb::str(("runner-poll_" + std::to_string(index)).c_str()));
    }
    auto loop = std::make_shared<Loop>();
    loop->runner = runner;
    loop->backlog = std::make_shared<LoopBacklog>(std::move(backlog));
    loop->watch = std::move(watch);
    loop->logger = runner.attr("logger");
    loop->primary = is_primary_thread;
    loop->per_message_timeout = g_module.attr("GRPC_STREAM_FUTURE_TIMEOUT");
    loop->output_cls = imported("service_pb2", "morvane_grpc.grpc.api").attr("RunnerItemOutput");
    loop->executor = new_executor();
    auto shutdown_executor = [&] {
        try {
            loop->executor->shutdown(false);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("shutting down a read executor");
        }
    };
    try {
        for (;;) {
            if (truthy(runner.attr("is_stop")))
                break;
            if (!is_primary_thread && !truthy(runner.attr("check_admission")())) {
                nb::object backoff = runner.attr("admission_control_backoff");
                log(*loop, "debug", "Model busy. Thread %d sleeping for admission control backoff %d seconds",
                    thread_ident(), backoff);
                pause(*loop, as_double(backoff));
                continue;
            }
            if (loop->backlog->exceeded()) {
                // No new work while the outputs that the loop's calls queued wait to be sent (see
                // wait_for_backlog). Then the stop and the admission are checked again; once the interpreter's
                // exit has begun nothing is waited for.
                wait_for_backlog(*loop);
                if (!glue::exiting())
                    continue;
            }
            // No new call while as many closed calls as may be kept wait for the API to end them.
            wait_for_lingering_room(*loop);
            if (run_iteration(loop) == After::EndLoop)
                break;
        }
    } catch (nb::python_error &e) {
        shutdown_executor();
        report_loop_end(runner, index, count, e.value(), true);
        throw;
    } catch (...) {
        shutdown_executor();
        throw;
    }
    shutdown_executor();
    report_loop_end(runner, index, count, loop->interrupt, false);
}

} // namespace

[[noreturn]] void flush_and_exit(int status) {
    nb::object sys = glue::import("sys");
    for (const char *name : {"stdout", "stderr"}) {
        try {
            nb::object stream = sys.attr(name);
            if (!stream.is_none())
                stream.attr("flush")();
        } catch (nb::python_error &) {
        }
    }
    glue::import("os").attr("_exit")(status);
    std::_Exit(status);
}

void long_poll_loop(nb::handle self) {
    nb::object runner = nb::borrow(self);
    nb::object logger = runner.attr("logger");
    nb::object n_obj = runner.attr("num_parallel_polls");
    logger.attr("info")("Starting %d threads...", n_obj);
    const long long n = nb::cast<long long>(n_obj);
    if (n < 1)
        glue::raise(PyExc_ValueError, "num_parallel_polls must be at least 1, got " + std::to_string(n) + ".");
    // One bound for the send backlog of all the loops, each loop's calls within its share, and one watch over
    // their calls.
    std::shared_ptr<SendBacklog> backlog = new_send_backlog(n);
    auto watch = std::make_shared<SendWatch>(runner, backlog, as_double(g_module.attr("_SEND_STALL_SECONDS")));
    watch->start(watch);
    try {
        if (n == 1) {
            try {
                single_thread_loop(runner, true, 0, 1, backlog, watch);
            } catch (...) {
                watch->finish();
                throw;
            }
            watch->finish();
            return;
        }
        // One loop function per loop, so that a loop's log lines can say which loop it is.
        auto loop_fn = [&](long long index) {
            return nb::cpp_function(
                [runner, index, n, backlog, watch](bool is_primary_thread) {
                    single_thread_loop(runner, is_primary_thread, index, n, backlog, watch);
                },
                nb::arg("is_primary_thread") = false, nb::name("_single_thread_loop"));
        };
        nb::object pool = glue::import("concurrent.futures")
                              .attr("ThreadPoolExecutor")(nb::arg("max_workers") = n,
                                                          nb::arg("thread_name_prefix") = "runner-poll");
        nb::setattr(runner, "pool", pool);
        // From here on the main thread starts and waits for the loops and starts no child itself: the children
        // that hang under it meanwhile were adopted (the reaper of process clean-up tells so), also those of the
        // first items, which the loops take while the later ones are being started.
        utils::MainThreadWaits starting_the_loops(glue::is_main_thread());
        std::vector<nb::object> futures;
        const long long primary_thread_idx = 0;
        logger.attr("debug")("Primary thread index: %d", primary_thread_idx);
        nb::object delay = g_module.attr("TIME_DELAY_BETWEEN_THREAD_STARTS");
        std::string sleeping =
            "Sleeping for " + nb::cast<std::string>(nb::str(delay)) + " second before starting thread %d";
        for (long long i = 0; i < n; ++i) {
            // A stop while the loops are being submitted (it shuts the pool down) leaves the rest unstarted.
            if (truthy(runner.attr("is_stop")))
                break;
            try {
                futures.push_back(
                    pool.attr("submit")(loop_fn(i), nb::arg("is_primary_thread") = (i == primary_thread_idx)));
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_RuntimeError) && truthy(runner.attr("is_stop")))
                    break;
                throw;
            }
            logger.attr("debug")(sleeping.c_str(), i + 1);
            glue::sleep(as_double(delay));
        }
        for (nb::object &future : futures) {
            // Woken by the loop's end; on the main thread also by a signal, whose handler runs at once.
            glue::wait_future(future, std::nullopt);
            logger.attr("debug")(nb::str(future.attr("result")()));
        }
        pool.attr("shutdown")(nb::arg("wait") = true);
        // A loop that ended with an exception leaves the others running: the watch then goes on until the
        // runner stops.
        watch->finish();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        logger.attr("info")("KeyboardInterrupt caught by main thread. Shutting down...");
        runner.attr("force_stop")();
        flush_and_exit(130);
    }
}

} // namespace morvane_protocol::base_runner::polling
