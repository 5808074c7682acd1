// The body of the module morvane_protocol.base_runner: its names, and the bindings of the runner class.
#include "morvane_protocol/base_runner/polling.hpp"
#include "morvane_protocol/base_runner/runner.hpp"
#include "morvane_protocol/base_runner/semaphore.hpp"
#include "morvane_protocol/utils/child_registry.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

#include "glue/native_types.hpp"

#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

// The message types in the signatures.
#define RUNNER_ITEM "morvane_grpc.grpc.api.service_pb2.RunnerItem"
// Macros rather than constants, so that adjacent string literals in the nb::sig and def_abstract
// calls below join with them into one signature text at compile time.
#define RUNNER_ITEM_OUTPUT "morvane_grpc.grpc.api.service_pb2.RunnerItemOutput"
#define STATUS "morvane_grpc.grpc.api.status.status_pb2.Status"

namespace morvane_protocol::base_runner {
namespace settings = utils::settings;

// The one process-wide reference to this module, set first thing in body(); define_runner_class
// and the admission_control_backoff property read imported names through it, so those names must
// be bound before either runs.
glue::ProcessRef g_module;

// Looks the name up on the builtins module at each call, through glue::import, so a later
// rebinding in builtins is seen.
nb::object builtin(const char *name) {
    return glue::import("builtins").attr(name);
}

namespace {

// The guard that `_suppress_logging_io_error()` returns.
struct LoggingErrorGuard {
    // Engaged only between __enter__ and __exit__: emplacing constructs the LoggingErrorsOff and
    // reset destroys it, so the suppression lasts exactly as long as the object held in the
    // optional.
    std::optional<glue::LoggingErrorsOff> off;
};

// Binds a private native type and takes it off the module again: only its instances are used. The
// type is kept alive for the life of the process (the binding registry does not own it).
template <typename T, typename Bind> void bind_hidden_once(nb::module_ &m, const char *name, Bind &&bind) {
    // A type already registered with nanobind is not bound a second time; the lambda then never
    // runs.
    if (nb::type<T>().is_valid())
        return;
    // Creates the class and sets it on the module under `name`, which the next two lines rely on.
    bind();
    // The extra reference outlives the module's own one, which delattr drops next; it is never
    // released, so the type object stays alive.
    m.attr(name).inc_ref();
    // Once removed, the type is reachable only through the instances that the module's factory
    // functions return.
    nb::delattr(m, name);
}

// Sets each listed name on `m` to the value of the same name in `module`, in the order given.
void bind_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names)
        m.attr(name) = glue::from_import(module, name);
}

// Same pattern as LoggingErrorGuard: the ChildSpawnGuard lives only inside the with-block, and its
// lifetime is what holds reaping back.
struct ChildReapingHold {
    std::optional<utils::ChildSpawnGuard> guard;
};

// The modules and names that the runner module imports.
void import_names(nb::module_ &m) {
    // Standard modules.
    for (const char *name : {"abc", "atexit", "collections", "contextlib", "contextvars", "ctypes", "errno",
                             "logging", "os", "queue", "signal", "sys", "threading", "time", "traceback", "uuid"})
        m.attr(name) = glue::import(name);
    // Imported for its effect alone: importing a submodule sets it as an attribute of its package,
    // so ctypes.util becomes reachable through the ctypes bound above.
    glue::import("ctypes.util");
    // Imported now so that its exit hook, which joins pool threads, is registered before any
    // runner's, and runs after it.
    glue::import("concurrent.futures.thread");
    // concurrent.futures.thread has been imported just above, so concurrent.futures and its thread
    // module are reachable as attributes of this package object.
    m.attr("concurrent") = glue::import("concurrent");

    // Outside packages.
    m.attr("grpc") = glue::import("grpc");
    // BaseClient becomes a base of BaseRunner in define_runner_class, which reads it back through
    // g_module.
    bind_from(m, "morvane.client.base", {"BaseClient"});
    bind_from(m, "morvane.utils.logging", {"clear_logger_context", "logger", "set_logger_context"});
    // Whole message modules are bound, not classes; body later reads RunnerItemOutput through
    // service_pb2.
    bind_from(m, "morvane_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    bind_from(m, "morvane_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});

    // The package's own modules.
    bind_from(m, "morvane_protocol.auto_annotation_task",
              {"AutoAnnotationTask", "extract_task_id_from_runner_item_id"});
    // The package's own names follow the outside packages, so a failing import of an outside
    // package stops the module before any of them.
    bind_from(m, "morvane_protocol.utils.buffered_stream", {"UnbufferedStream"});
    // The exception classes RequestStreamEmpty, RequestStreamTimeout and RequestStreamUserTooSlow
    // are bound here together with the numeric constants.
    bind_from(m, "morvane_protocol.utils.constants",
              {"END_OF_QUEUE", "GRPC_STREAM_FUTURE_TIMEOUT", "GRPC_STREAM_READ_MESSAGE_TIMEOUT",
               "MAX_CONN_ERROR_INTERVAL_SEC", "MAX_CONN_ERRORS", "REQ_ID_METADATA_KEY",
               "REQ_ID_METADATA_REQUEST_KEY", "REQUEST_STREAM_TOTAL_TIMEOUT", "TIME_BEFORE_RETRY",
               "TIME_BETWEEN_STREAM_REQUESTS", "TIME_DELAY_BETWEEN_THREAD_STARTS", "TIME_TO_WAIT_FOR_DELETION",
               "TRACING_METADATA_KEY", "RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"});
    // HealthProbeRequestHandler is the second base of BaseRunner; this import also loads the
    // health module, whose EXTRA_LOGS define_module_names copies.
    bind_from(m, "morvane_protocol.utils.health", {"HealthProbeRequestHandler", "is_server_running"});
}

// Module-level settings, read from the environment at import.
void define_module_names(nb::module_ &m) {
    // Module-level names.
    m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR") = "cannot schedule new futures after";
    // Read once for the process, by the health module, which loaded above.
    m.attr("EXTRA_LOGS") = glue::import("morvane_protocol.utils.health").attr("EXTRA_LOGS");
    // These settings are read once, as the module loads; changing the environment afterwards does
    // not change them.
    m.attr("MORVANE_CONTROL_CHANNEL_ENABLE") = settings::read(settings::kControlChannelEnable);
    m.attr("MORVANE_ENABLE_PROCESS_CLEANUP") = settings::read(settings::kEnableProcessCleanup);
    // A literal, unlike its neighbours: no setting or environment variable changes it.
    m.attr("MAX_RUNNER_RESPONSE_SIZE") = 134217728;
    // The bound in bytes of the outputs that wait to be sent, over all the calls of a runner (read at each start).
    m.attr("_SEND_BACKLOG_BYTES") = settings::read(settings::kSendBacklogMib) * nb::int_(1024 * 1024);
    // How long, in seconds, a call's queued outputs may stay unsent before the call is cancelled (read at each
    // start).
    m.attr("_SEND_STALL_SECONDS") = settings::read(settings::kSendStallSeconds).attr("total_seconds")();
    // The least rate, in bytes a second, at which an output that gRPC is writing is taken to move (read at each
    // start): gRPC tells an output's progress only once it has written all of it.
    m.attr("_SEND_MIN_RATE") = settings::read(settings::kSendMinRateKib) * nb::int_(1024);
}

// _suppress_logging_io_error()
void define_logging_guard(nb::module_ &m) {
    // The lambda runs only on the first binding of LoggingErrorGuard in the process.
    bind_hidden_once<LoggingErrorGuard>(m, "_LoggingErrorGuard", [&] {
        // Bound under a private name that bind_hidden_once deletes again, so Python code reaches
        // the class only through _suppress_logging_io_error().
        nb::class_<LoggingErrorGuard>(m, "_LoggingErrorGuard")
            .def(nb::init<>())
            .def("__enter__", [](LoggingErrorGuard &g) { g.off.emplace(); })
            .def("__exit__", [](LoggingErrorGuard &g, nb::args) {
                // __exit__ takes the exception triple as plain args and ignores it; destroying the
                // LoggingErrorsOff ends the suppression whether or not the block raised.
                g.off.reset();
                // False lets any exception raised in the block propagate after the guard is
                // released.
                return false;
            });
    });
    // Each call makes a fresh guard by calling the type object, because the class name is no
    // longer on the module.
    m.def(
        "_suppress_logging_io_error", [] { return nb::type<LoggingErrorGuard>()(); },
        "Suppresses the errors of logging handlers for a block.\n\n"
        "Logging inside exit hooks can fail once the interpreter has closed its output streams; "
        "those failures would print tracebacks.");
}

// The item-abort machinery: context of the current item, callback, pool.
void define_abort_names(nb::module_ &m) {
    // ContextVar values belong to a context, so each thread and each copied context sees its own
    // item id; where none was set, get() gives the None default.
    m.attr("_item_id_context") =
        glue::import("contextvars").attr("ContextVar")("item_id", "default"_a = nb::none());
    // Bound on the module so that _abort_callback below can hold the very same function object.
    m.def("_default_abort_callback", &default_abort_callback, "item_id"_a);
    // The callback in force starts as _default_abort_callback.
    m.attr("_abort_callback") = m.attr("_default_abort_callback");
    // Each lock comes from new_lock(), one for the callback and one for the pool, so setting the
    // callback and creating the pool do not contend.
    m.attr("_abort_callback_lock") = new_lock();
    // No abort pool exists at import; the attribute holds None until one is made.
    m.attr("_abort_executor") = nb::none();
    m.attr("_abort_executor_lock") = new_lock();
}

// Defines _LazySequence and the two module functions that deal with chunking work items.
void define_polling_functions(nb::module_ &m) {
    using polling::LazySeq;
    // reattach_bound_type returns true when _LazySequence is already bound in the process; the
    // class is then not bound again.
    if (!glue::reattach_bound_type<LazySeq>(m, "_LazySequence")) {
        // __iter__ returns self and close is exposed, so an instance works as a Python iterator
        // and can be closed before its end, like a generator.
        nb::class_<LazySeq>(m, "_LazySequence", "A lazily evaluated sequence of the work polling.")
            .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
            .def("__next__", &LazySeq::py_next)
            .def("close", &LazySeq::close)
            .def("__repr__", &LazySeq::repr);
    }
    // The nb::sig gives Python tooling the protobuf types that the C++ signature of
    // safe_copy_field does not show.
    m.def("safe_copy_field", &polling::safe_copy_field, "target_msg"_a, "field_desc"_a, "field_value"_a,
          nb::sig("def safe_copy_field(target_msg: google.protobuf.message.Message, "
                  "field_desc: google.protobuf.descriptor.FieldDescriptor, field_value: typing.Any) -> None"),
          "Copies one set field of a message into the field of the same name of `target_msg`.");
    // Returns the lazy sequence: nothing of `func` runs until the first value is asked for.
    m.def(
        "process_chunked_request",
        [](nb::object req, nb::object max_batch_inputs, nb::object func) {
            // The lambda copies `func`, an nb::object, so the sequence holds its own reference and
            // can call it after process_chunked_request has returned.
            return polling::chunked_request(std::move(req), std::move(max_batch_inputs),
                                            [func](nb::handle chunk) { return func(chunk); });
        },
        "req"_a, "max_batch_inputs"_a.none(), "func"_a,
        nb::sig("def process_chunked_request(req: " RUNNER_ITEM ", max_batch_inputs: int | None, "
                "func: collections.abc.Callable[[" RUNNER_ITEM "], typing.Any]) -> "
                "collections.abc.Iterator[typing.Any]"),
        "Yields func(chunk) for consecutive chunks of at most `max_batch_inputs` inputs of the work item, or "
        "func(req) once when it needs no split. Lazy: nothing runs until the first value is asked for.");
}

// The record of recently aborted items and the abort functions.
void define_abort_functions(nb::module_ &m) {
    // maxlen bounds the record to the 1000 latest ids: appending the 1001st drops the oldest; the
    // set beside it gives constant-time membership tests.
    m.attr("_recently_aborted_ids") = glue::import("collections").attr("deque")("maxlen"_a = 1000);
    // Created empty and separate from the deque; nothing here fills either of them.
    m.attr("_recently_aborted_ids_set") = nb::set();
    // A lock made together with the deque and the set.
    m.attr("_recently_aborted_lock") = new_lock();

    // Exposed under a public name, with a docstring aimed at model authors, unlike the underscored
    // helpers below.
    m.def("get_item_id", &get_item_id, nb::sig("def get_item_id() -> str | None"),
          "The id of the work item that the current thread is serving, or None outside a request.\n\n"
          "Pass it as the request identifier when calling an outside inference server, so that a "
          "cancellation of the item can abort that request.");
    // .none() lets None through to register_item_abort_callback instead of nanobind rejecting it,
    // which is how aborts are turned off.
    m.def("register_item_abort_callback", &register_item_abort_callback, "callback"_a.none(),
          nb::sig("def register_item_abort_callback(callback: collections.abc.Callable[[str], object] | None) "
                  "-> None"),
          "Installs the one abort callback of the process, called with the id of every cancelled item.\n\n"
          "Call it once during model initialisation. The callback may be called from any thread and "
          "must be idempotent: harmless when called again with the same id. It runs on the abort pool "
          "(threads named \"abort-...\"), while the item's model call may still run: it is how the model "
          "learns that it should stop working on that item. A later call replaces the callback; None "
          "turns aborts off for items that are not auto-annotation tasks. Without a callback, each "
          "cancellation logs \"Item ... was cancelled, but abort callback not implemented for this model\".");
    // Private: called from Python code of the package, not part of the model-facing interface.
    m.def("_get_abort_executor", &get_abort_executor);
    // The nb::sig hides the C++ return type and shows a plain None-returning function.
    m.def("shutdown_abort_executor", &shutdown_abort_executor, nb::sig("def shutdown_abort_executor() -> None"),
          "Shuts the abort pool down without waiting; aborts already queued still run.");
    // item_id accepts None, passed through unchanged.
    m.def("_trigger_abort", &trigger_abort, "base_runner"_a, "item_id"_a.none());
    // Called with the runner as its only argument; start() is documented as opening the control
    // connection.
    m.def("_start_control_connection", &start_control_connection, "base_runner"_a);
}

// Children that the package waits for itself are left alone by the SIGCHLD reaper.
void define_child_reaping(nb::module_ &m) {
    // Same hidden-class pattern as the logging guard: the name is deleted once the class is bound.
    bind_hidden_once<ChildReapingHold>(m, "_ChildReapingHold", [&] {
        // Bound under _ChildReapingHold, a name that bind_hidden_once removes again.
        nb::class_<ChildReapingHold>(m, "_ChildReapingHold")
            .def(nb::init<>())
            .def("__enter__", [](ChildReapingHold &h) { h.guard.emplace(); })
            .def("__exit__", [](ChildReapingHold &h, nb::args) {
                // Releasing the guard here ends the hold even when the block raised.
                h.guard.reset();
                // Exceptions from the with-block are not swallowed.
                return false;
            });
    });
    // Each call returns a fresh hold object, made by calling the type object.
    m.def(
        "_hold_child_reaping", [] { return nb::type<ChildReapingHold>()(); },
        "A context manager that holds back the reaping of exited children while a child that will be "
        "waited for is started and its pid registered.");
    // The pid arrives as a Python int converted to long, then is cast to pid_t for the registry.
    m.def(
        "_register_waited_child", [](long pid) { utils::register_waited_child(static_cast<pid_t>(pid)); }, "pid"_a,
        "Leaves the child `pid` to the code that waits for it: the SIGCHLD reaper skips it.");
    // The counterpart of _register_waited_child, to be called once the child has been waited for.
    m.def(
        "_unregister_waited_child", [](long pid) { utils::unregister_waited_child(static_cast<pid_t>(pid)); },
        "pid"_a, "Ends the registration of `pid` once it has been waited for.");
}

// UserError, MultiAcquireSemaphore and the runner's native state.
void define_classes(nb::module_ &m) {
    // UserError derives from Exception, so a generic `except Exception` handler also catches it.
    glue::make_exception(m, "UserError", PyExc_Exception, "User Error");
    // A subclass of RuntimeError, so code that catches RuntimeError also catches it.
    glue::make_exception(m, "_ExecutorShutdownError", PyExc_RuntimeError,
                         "A read executor or the stub renewal refused work: it was shut down, or the interpreter "
                         "is shutting down.");
    // Bound only when no MultiAcquireSemaphore type is registered yet, as with _LazySequence.
    if (!glue::reattach_bound_type<MultiAcquireSemaphore>(m, "MultiAcquireSemaphore")) {
        // value sets the initial number of permits; acquire and release move n permits at a time,
        // 1 by default.
        nb::class_<MultiAcquireSemaphore>(
            m, "MultiAcquireSemaphore",
            "Semaphore that allows acquiring multiple permits at once and releasing multiple permits at once.")
            .def(nb::init<std::int64_t>(), "value"_a)
            .def("acquire", &MultiAcquireSemaphore::acquire, "n"_a = 1,
                 "Takes n permits, waiting (first come, first served) until they are free.")
            .def("release", &MultiAcquireSemaphore::release, "n"_a = 1,
                 "Returns n permits and wakes the waiters that they let through.")
            .def_prop_ro("_value", &MultiAcquireSemaphore::value)
            .def_prop_ro("_waiters", [](const MultiAcquireSemaphore &s) {
                // Built anew at each access as a snapshot of the waiting requests, taken from
                // s.waiting().
                nb::list counts;
                for (auto c : s.waiting())
                    counts.append(c);
                // Returned as a tuple, so the caller gets an immutable copy rather than a view of
                // the live state.
                return nb::tuple(counts);
            });
    }
    // _RunnerState is only default-constructible and hidden: Python code sees its instances, never
    // the class.
    bind_hidden_once<RunnerState>(m, "_RunnerState",
                                  [&] { nb::class_<RunnerState>(m, "_RunnerState").def(nb::init<>()); });
}

// BaseRunner.
void define_runner_class(nb::module_ &m) {
    // ABCMeta from this module becomes the class's metaclass, in keeping with ABC among its bases.
    nb::object abc = glue::import("abc");
    // The bases are fetched through g_module, so import_names must already have bound BaseClient
    // and HealthProbeRequestHandler; their order sets the MRO.
    glue::PyClass cls(
        m, "BaseRunner",
        {g_module.attr("BaseClient"), g_module.attr("HealthProbeRequestHandler"), abc.attr("ABC")},
        "Base class for remote inference runners. This should be subclassed with the actual "
        "inference model implementation, and calling start() on the subclass starts the run loop.\n\n"
        "A subclass implements the four model methods runner_item_predict, runner_item_generate, "
        "runner_item_stream and get_runner_item_output_for_status (all abstract), and may override "
        "check_admission. A model calls start() (blocks until the runner stops), stop() (also the "
        "SIGTERM handler) and force_stop(); get_item_id() and register_item_abort_callback() of the "
        "package tell it which item it serves and which items are cancelled.\n\n"
        "The class also derives from the platform client (BaseClient) and from the health-probe "
        "request handler (morvane_protocol.utils.health.HealthProbeRequestHandler), whose flags "
        "it shares; the HTTP-handler methods that help() lists as inherited serve the health "
        "server, not the model.",
        abc.attr("ABCMeta"));
    // Its further keyword arguments show as the Runner fields that they are.
    const std::string init_signature = runner_init_signature();
    // Every argument reaches runner_init, None and left-out identifiers included, which checks them itself.
    cls.def("__init__", &runner_init, nb::sig(init_signature.c_str()), "runner_id"_a.none() = missing_argument(),
            "nodepool_id"_a.none() = missing_argument(), "compute_cluster_id"_a.none() = missing_argument(),
            "user_id"_a.none() = nb::none(), "check_runner_exists"_a.none() = true,
            "base_url"_a.none() = kDefaultBaseUrl, "pat"_a.none() = nb::none(), "token"_a.none() = nb::none(),
            "num_parallel_polls"_a.none() = 4, "health_check_port"_a.none() = 8080, "kwargs"_a,
            "Creates a runner for an existing runner id of the API.\n\n"
            "base_url is the API's address, by default the hosted API; pass base_url=\"\" to let the "
            "client library's MORVANE_API_BASE decide. user_id falls back to MORVANE_USER_ID; pat and "
            "token can also come from the MORVANE_PAT and MORVANE_SESSION_TOKEN environment variables. "
            "num_parallel_polls is the number of polling loops. check_runner_exists and "
            "health_check_port are accepted and not used, whatever their value (None included): the "
            "runner never opens the health server itself. Further keyword arguments are fields of the Runner "
            "message (for example "
            "description=...), readable as attributes of the runner.");
    // The underscored methods are internal hooks for the package's own Python code.
    cls.def("_update_stub", &update_stub, "current_active_stub"_a = nb::none());
    cls.def("_register_stream", &register_stream, "stream"_a);
    cls.def("_unregister_stream", &unregister_stream, "stream"_a);
    cls.def("_task_runner_item_ids", &task_runner_item_ids);
    cls.def("_run_init_process", &run_init_process,
            "Prepares the clean-up of the process tree, so that a forceful termination (a zombie GPU worker, "
            "a pod deleted with a grace period of 0) leaves no orphaned or zombie descendant behind.");
    // The nb::sig hides the C++ parameter types and shows start as taking only self.
    cls.def("start", &start, nb::sig("def start(self) -> None"),
            "Asks the API for work, runs the model on the inputs, posts the results back and asks for more "
            "work again. Also starts a dedicated control connection for listening to cancellation signals.\n\n"
            "Blocks until the polling loops end, normally after stop() (the SIGTERM handler).");
    // The stop methods are handed out as the SIGTERM handler and as exit hooks: they bind like Python
    // functions, so that signal.getsignal(SIGTERM) == runner.stop and atexit.unregister(runner.stop) work.
    cls.def_function(
        "stop", [](nb::handle self, nb::handle signum, nb::handle) { stop_runner(self, false, signum); },
        "signum"_a = nb::none(), "frame"_a = nb::none(),
        nb::sig("def stop(self, signum: int | None = None, frame: types.FrameType | None = None) -> None"),
        "Stops the runner: start() returns once the polling loops have ended.\n\n"
        "Installed as the SIGTERM handler (when the runner is constructed on the main thread) and as an "
        "exit hook. Stops every auto-annotation task and waits for it, cancels the open work streams (their "
        "items' results are not posted), shuts the polling pool down and waits for the model calls that "
        "run, then shuts the abort pool down.");
    // The same stop_runner as stop, with force set to true; the frame argument is accepted only to
    // fit the signal-handler signature and is ignored.
    cls.def_function(
        "force_stop", [](nb::handle self, nb::handle signum, nb::handle) { stop_runner(self, true, signum); },
        "signum"_a = nb::none(), "frame"_a = nb::none(),
        nb::sig("def force_stop(self, signum: int | None = None, frame: types.FrameType | None = None) -> None"),
        "Stops the runner without waiting: stops the auto-annotation tasks and cancels the open work "
        "streams, shuts the polling pool down and cancels its queued work; the abort pool keeps running.\n\n"
        "The runner calls it itself when Ctrl-C reaches the wait for its polling loops, and then exits "
        "with status 130.");
    // The docstrings of these four methods are set after finish(), through the class's __dict__.
    cls.def_abstract("get_runner_item_output_for_status",
                     "set_runner_item_output_status() not implemented in base class.",
                     "(self, status: " STATUS ") -> " RUNNER_ITEM_OUTPUT);
    cls.def_abstract("runner_item_predict", "runner_item_predict() not implemented",
                     "(self, item: " RUNNER_ITEM ") -> " RUNNER_ITEM_OUTPUT);
    cls.def_abstract("runner_item_generate", "runner_item_generate() not implemented",
                     "(self, item: " RUNNER_ITEM ") -> collections.abc.Iterable[" RUNNER_ITEM_OUTPUT "]");
    cls.def_abstract("runner_item_stream", "runner_item_stream() not implemented",
                     "(self, items: collections.abc.Iterator[" RUNNER_ITEM
                     "]) -> collections.abc.Iterable[" RUNNER_ITEM_OUTPUT "]");
    // The value is read from the module at each access and self is ignored, so reassigning
    // TIME_BEFORE_RETRY on the module changes every runner's backoff.
    cls.def_property_readonly(
        "admission_control_backoff", [](nb::handle) -> nb::object { return g_module.attr("TIME_BEFORE_RETRY"); },
        nb::sig("def admission_control_backoff(self) -> float"));
    // Meant to be overridden by subclasses; the base version is bound from C++.
    cls.def("check_admission", &check_admission, nb::sig("def check_admission(self) -> bool"),
            "Whether the runner is ready to accept new work; override it for custom admission control.\n\n"
            "Asked by every polling loop but the first before each request for work; while it is false "
            "the loop sleeps admission_control_backoff seconds. By default true while the health server "
            "does not run, else HealthProbeRequestHandler.is_ready.");
    // Takes the runner as a plain handle and hands it on unchanged to the polling loop.
    cls.def("_long_poll_loop", [](nb::handle self) { polling::long_poll_loop(self); });
    cls.def(
        "_truncate_runner_item_output",
        [](nb::handle self, nb::handle result) { return polling::truncate_runner_item_output(self, result); },
        "result"_a);
    // Python calls __getattr__ only after normal lookup fails, so methods and instance attributes
    // always win over what runner_getattr returns.
    cls.def("__getattr__", &runner_getattr, "name"_a);
    cls.def("__str__", &runner_str, nb::sig("def __str__(self) -> str"));
    // Every method must be added before finish(), which returns the finished class object.
    nb::object runner_class = cls.finish();
    // Runs after finish() because it needs the class object itself.
    declare_runner_attributes(runner_class);

    // Indexing __dict__ gives the raw function and property objects, whose __doc__ can be set;
    // bound methods fetched as attributes would refuse the assignment.
    nb::object vars = runner_class.attr("__dict__");
    vars["get_runner_item_output_for_status"].attr("__doc__") =
        "Makes the RunnerItemOutput of a failed work item from its status: puts the error message into the "
        "output's sub-message during exception handling, where only a status is at hand.";
    vars["runner_item_predict"].attr("__doc__") =
        "Runs the model on one work item and returns its RunnerItemOutput.\n\n"
        "Called for unary items, once per chunk of at most max_batch_inputs inputs, and by auto-annotation "
        "tasks with one image per call.";
    vars["runner_item_generate"].attr("__doc__") =
        "Runs the model on one work item and returns an iterator of RunnerItemOutput.\n\n"
        "Called for server-streaming items, once per chunk of at most max_batch_inputs inputs.";
    vars["runner_item_stream"].attr("__doc__") =
        "Runs the model on an iterator of work items and returns an iterator of RunnerItemOutput.\n\n"
        "Called for bidirectional items: `items` yields one RunnerItem per message of the client's stream.";
    vars["admission_control_backoff"].attr("__doc__") =
        "The time in seconds to wait before retrying admission control.";
}

// Order matters: names are imported before anything reads them through the module, and the runner
// class comes last because its bases are among those names.
void body(nb::module_ &m) {
    // Runners, their signal handlers and exit hooks, and the module state live until the very end of
    // the interpreter by design: what is still referenced at that point is no leak.
    nb::set_leak_warnings(false);
    // Set before import_names, because later steps read module attributes through g_module.
    g_module.set(m);
    // Replaces the module docstring set when the module was created.
    m.attr("__doc__") = "Interface to the platform's runner API.";
    // Every later step reads names that this binds.
    import_names(m);
    // A message library whose outputs the truncation cannot read is refused now, not at the first large output.
    polling::truncation_fields(m.attr("service_pb2").attr("RunnerItemOutput"));
    // Runs after import_names because EXTRA_LOGS is read from the health module that was loaded
    // there.
    define_module_names(m);
    define_logging_guard(m);
    define_abort_names(m);
    define_polling_functions(m);
    // Creates the deque and set from the collections and threading names bound earlier.
    define_abort_functions(m);
    define_child_reaping(m);
    // UserError and the semaphore are defined before BaseRunner, which comes last.
    define_classes(m);
    // Uses BaseClient and HealthProbeRequestHandler through g_module, so it must follow
    // import_names.
    define_runner_class(m);
}

// A namespace-scope object whose constructor runs during static initialisation and registers body
// under the module's dotted name.
glue::ModuleRegistrar reg("morvane_protocol.base_runner", false, &body);

} // namespace

} // namespace morvane_protocol::base_runner
