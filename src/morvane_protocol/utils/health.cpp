// The health-probe HTTP server: liveness, readiness and startup endpoints answered from three
// process-wide flags that live on the request-handler class.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/exit_steps.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace settings = utils::settings;
namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.health";

// Each connection is served on a thread of its own, so a client that connects and then sends nothing (or
// sends its request a line at a time) never delays the probes of other clients. Every accepted connection
// also gets this read time-out, so that such a client does not keep its thread for long: its read fails
// after this many seconds, and the connection is closed without a reply.
constexpr double kConnectionReadTimeout = 3.0;
// The longest a connection is served, however its client sends: a probe's request takes milliseconds, and a
// client that trickles its request a line at a time would otherwise keep a thread for minutes.
constexpr double kConnectionDeadline = 5.0;
// Connections that the kernel accepts ahead of the serving loop. The interpreter's server listens with 5: a burst
// of probes (several probes of an orchestrator, a monitoring system's, all at once) overflowed it, and the kernel
// dropped the connections beyond it, whose clients tried again only after a second, past a probe's usual time-out.
constexpr int kListenQueue = 128;

// The module, the interpreter's ThreadingHTTPServer class and the server class made from it.
glue::ProcessRef g_module;
glue::ProcessRef g_http_server;
glue::ProcessRef g_server_class;

using glue::truthy;

bool text_equals(nb::handle value, const char *text) {
    int result = glue::check(PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ));
    return result == 1;
}

// The flags are read from the handler class by its module-level name, never through the instance, so
// that a value assigned on an instance or a subclass does not change what the probes answer.
nb::object flag(const char *name) {
    return g_module.attr("HealthProbeRequestHandler").attr(name);
}

void log_message(nb::handle /*self*/, nb::handle format, nb::args args) {
    if (!truthy(g_module.attr("EXTRA_LOGS")))
        return;
    nb::object logger = g_module.attr("logger");
    glue::carry_on([&] { logger.attr("debug")(format, *args); },
                   [&](nb::python_error &e) {
                       logger.attr("exception")("Error during debug logging: %s. Format String: %s, Arguments: %s",
                                                e.value(), format, args);
                   });
}

void do_get(nb::handle self) {
    // One request per connection, also for a client that asked to keep it open.
    self.attr("close_connection") = true;
    // The request target as received, compared as text: a query string, a trailing slash or other capitals make
    // it a path without an endpoint (an orchestrator's probe asks for the exact path).
    nb::object path = self.attr("path");
    const char *probe = nullptr;
    if (text_equals(path, "/healthz/liveness"))
        probe = "handle_liveness_probe";
    else if (text_equals(path, "/healthz/readiness"))
        probe = "handle_readiness_probe";
    else if (text_equals(path, "/healthz/startup"))
        probe = "handle_startup_probe";
    int code = 404;
    if (probe)
        code = truthy(self.attr(probe)()) ? 200 : 500;
    self.attr("send_response")(code);
    self.attr("end_headers")();
}

// The server's accept step, with the read time-out set on the new connection.
nb::object get_request(nb::handle self) {
    nb::object accepted = g_http_server.attr("get_request")(self);
    accepted[0].attr("settimeout")(kConnectionReadTimeout);
    return accepted;
}

void shut_connection(nb::handle connection) {
    nb::object shut_rdwr = glue::import("socket").attr("SHUT_RDWR");
    glue::carry_on([&] { connection.attr("shutdown")(shut_rdwr); }, [](nb::python_error &) {});
}

// The listed connections whose threads still run; those past their deadline are shut, which ends their
// reads (the thread then closes the connection without a reply).
nb::list connections_still_served(nb::handle server) {
    nb::list alive;
    const double now = glue::monotonic_seconds();
    for (nb::handle entry : server.attr("_connection_threads")) {
        if (!truthy(entry[0].attr("is_alive")()))
            continue;
        if (now - nb::cast<double>(entry[2]) > kConnectionDeadline)
            shut_connection(entry[1]);
        alive.append(entry);
    }
    return alive;
}

// Serves a connection on a new daemon thread, as the interpreter's threading server does, and lists the
// thread with its connection and its start on the server (the interpreter's server does not keep daemon
// threads), so that the deadline and the exit step can end them.
void process_request(nb::handle self, nb::handle request, nb::handle client_address) {
    nb::list alive = connections_still_served(self);
    nb::object thread = glue::make_thread(self.attr("process_request_thread"), nullptr, /*daemon=*/true,
                                          nb::make_tuple(request, client_address));
    alive.append(nb::make_tuple(thread, request, glue::monotonic_seconds()));
    self.attr("_connection_threads") = alive;
    thread.attr("start")();
}

// A connection that ends before its answer is sent (the client went away, or the deadline above shut it) is no
// error of the server, but the interpreter's server would print its traceback on standard error. It is logged at
// debug (with EXTRA_LOGS, as the request lines are); any other failure of a connection is logged with its
// traceback, through the logger too.
void handle_error(nb::handle /*self*/, nb::handle /*request*/, nb::handle client_address) {
    nb::object logger = g_module.attr("logger");
    nb::object error = nb::steal(PyErr_GetHandledException()); // what `except` caught in the caller
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ConnectionError) ||
        PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError)) {
        if (truthy(g_module.attr("EXTRA_LOGS")))
            logger.attr("debug")("Health probe connection from %s ended before its answer: %r", client_address,
                                 error);
        return;
    }
    logger.attr("exception")("Error while serving a health probe connection from %s", client_address);
}

// Called by the serving loop at least every half second: applies the connections' deadline.
void service_actions(nb::handle self) {
    self.attr("_connection_threads") = connections_still_served(self);
}

// How long the exit waits for the connection threads once their connections are shut.
constexpr double kExitJoinSeconds = 2.0;

// The server's exit step: ends a serving loop that still runs, then ends every open connection and waits
// for the threads that serve them, so that none of them is inside the request handler's native methods
// when the interpreter finalises (it would unwind them).
void shut_down_at_exit(nb::handle server) {
    if (truthy(server.attr("_serving")))
        server.attr("shutdown")();
    nb::object listed = server.attr("_connection_threads");
    for (nb::handle entry : listed)
        shut_connection(entry[1]);
    const glue::Clock::time_point deadline = *glue::deadline_after(kExitJoinSeconds);
    for (nb::handle entry : listed) {
        const double left = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
        glue::join(entry[0], std::max(left, 0.0));
    }
}

// Builds the server, which binds and listens. A failure (port in use, address that cannot be assigned) is
// logged and raised to the caller.
nb::object bind_server(nb::object address, nb::object port) {
    try {
        nb::object server =
            g_server_class.get()(nb::make_tuple(address, port), g_module.attr("HealthProbeRequestHandler"));
        server.attr("_connection_threads") = nb::list();
        return server;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) {
            glue::carry_on(
                [&] {
                    g_module.attr("logger").attr("error")("Health server could not listen on %s:%s: %s", address,
                                                          port, e.value());
                },
                [](nb::python_error &) {});
        }
        throw;
    }
}

// Serves the probes on a bound server until the process ends.
void serve_bound(nb::object server, nb::object address) {
    nb::object bound_port = server.attr("server_address")[1];
    nb::object shown = truthy(address) ? address : nb::str("localhost");
    g_module.attr("logger").attr("debug")("Health server running on %s:%d", shown, bound_port);
    g_module.attr("_server_running") = true;
    // Serves until the process ends; the interpreter releases the GIL while it waits for connections.
    // At interpreter exit the serving loop is ended before finalisation begins: a daemon thread that
    // re-takes the GIL later, with this function's native frame on its stack, could crash the exit.
    server.attr("_serving") = true;
    glue::at_exit(glue::ExitStep::ShutHealthServers, server, &shut_down_at_exit,
                  "shutting the health server down at exit");
    try {
        server.attr("serve_forever")();
    } catch (nb::python_error &) {
        server.attr("_serving") = false;
        throw;
    }
    server.attr("_serving") = false;
}

void serve_health(nb::object address, nb::object port) {
    serve_bound(bind_server(address, port), address);
}

// Binds on the calling thread, so that a port in use or a bad address is raised to the caller, and serves on
// a daemon thread.
void start_health_server_thread(nb::object port, nb::object address) {
    nb::object server = bind_server(address, port);
    nb::object serve =
        nb::cpp_function([server, address] { serve_bound(server, address); }, nb::name("serve_health"));
    nb::object thread = glue::make_thread(serve, nullptr, /*daemon=*/true);
    thread.attr("start")();
}

void body(nb::module_ &m) {
    m.attr("__doc__") = "Health server that should be used for liveliness probes.\n";
    m.attr("logger") = glue::from_import("morvane.utils.logging", "logger");
    nb::object http_server = glue::import("http.server");
    nb::object base_handler = http_server.attr("BaseHTTPRequestHandler");
    nb::object server_cls = http_server.attr("ThreadingHTTPServer");

    // The one reading of EXTRA_LOGS: the runner module takes the flag from here.
    m.attr("EXTRA_LOGS") = settings::read(settings::kExtraLogs);
    m.attr("_server_running") = false;

    g_module.set(m);
    g_http_server.set(server_cls);

    glue::PyClass(m, "HealthProbeRequestHandler", {base_handler},
                  "HTTP health probe that replies 200 OK, used for Kubernetes liveness probe.\n  ")
        .def("log_message", &log_message, nb::arg("format"), nb::arg("args"),
             nb::sig("def log_message(self, format: str, *args: typing.Any) -> None"),
             "Logs a request at debug level, only when EXTRA_LOGS is set.")
        .attr("is_ready", nb::bool_(false))
        .attr("is_alive", nb::bool_(false))
        .attr("is_startup", nb::bool_(false))
        .def("do_GET", &do_get, nb::sig("def do_GET(self) -> None"),
             "Answers a GET of /healthz/liveness, /healthz/readiness or /healthz/startup.")
        .def(
            "handle_liveness_probe", [](nb::handle) { return flag("is_alive"); },
            nb::sig("def handle_liveness_probe(self) -> bool"), "Whether the runner is alive (is_alive).")
        .def(
            "handle_readiness_probe", [](nb::handle) { return flag("is_ready"); },
            nb::sig("def handle_readiness_probe(self) -> bool"), "Whether the model is ready for work (is_ready).")
        .def(
            "handle_startup_probe", [](nb::handle) { return flag("is_startup"); },
            nb::sig("def handle_startup_probe(self) -> bool"), "Whether the model has started (is_startup).")
        .finish();

    // The interpreter's ThreadingHTTPServer (a daemon thread per connection, listed for the exit step) with the
    // per-connection read time-out; kept off the module.
    g_server_class.set(glue::PyClass(nb::none(), "_HealthServer", {g_http_server.get()})
                           .attr("__module__", nb::str(kModuleName))
                           .attr("request_queue_size", nb::int_(kListenQueue))
                           .def("get_request", &get_request)
                           .def("process_request", &process_request, nb::arg("request"), nb::arg("client_address"))
                           .def("service_actions", &service_actions)
                           .def("handle_error", &handle_error, nb::arg("request"), nb::arg("client_address"))
                           .finish());

    m.def(
        "is_server_running", [] { return g_module.attr("_server_running"); },
        nb::sig("def is_server_running() -> bool"), "Whether the health server of this process runs.");
    m.def("serve_health", &serve_health, nb::arg("address"), nb::arg("port"),
          nb::sig("def serve_health(address: str, port: int) -> None"),
          "Serves the health probes on (address, port) in the calling thread, until the process ends.");
    m.def("start_health_server_thread", &start_health_server_thread, nb::arg("port") = 8080,
          nb::arg("address") = "",
          nb::sig("def start_health_server_thread(port: int = 8080, address: str = '') -> None"),
          "Serves the health probes on a daemon thread; address \"\" is every interface.");
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace
} // namespace morvane_protocol
