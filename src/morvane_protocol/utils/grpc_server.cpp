// A gRPC server with the runner's message-size, keep-alive, compression and TLS settings.
#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace settings = utils::settings;
namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.grpc_server";

// The module and grpcio's server class.
glue::ProcessRef g_module;
glue::ProcessRef g_server_base;

using glue::truthy;

constexpr const char *kInitDoc =
    "Builds a gRPC server with the runner's channel settings.\n"
    "\n"
    "Args:\n"
    "    thread_pool: the futures thread pool executor whose workers serve the calls.\n"
    "    max_msg_length: the largest message, in bytes, that the server accepts "
    "(64 MiB by default).\n"
    "    max_qsize: how many calls the server accepts beyond those that the pool's "
    "workers already have in flight; None for no limit.\n";

void init(nb::handle self, nb::object thread_pool, nb::object max_msg_length, nb::object max_qsize,
          nb::object compression) {
    nb::list options;
    options.append(nb::make_tuple("grpc.max_receive_message_length", max_msg_length));
    options.append(nb::make_tuple("grpc.http2.min_ping_interval_without_data_ms", 60000));
    options.append(nb::make_tuple("grpc.keepalive_permit_without_calls", 1));
    if (truthy(compression))
        options.append(nb::make_tuple("grpc.default_compression_algorithm", compression));

    nb::object max_concurrent_rpcs = nb::none();
    if (!max_qsize.is_none())
        max_concurrent_rpcs = thread_pool.attr("_max_workers") + max_qsize;

    // No generic handlers, no interceptors, no xDS.
    g_server_base.attr("__init__")(self, thread_pool, nb::tuple(), nb::none(), options, max_concurrent_rpcs,
                                   compression, nb::none());
}

// Reads a whole PEM file as bytes. The file is closed whether or not the read succeeds; an error
// opening or reading it propagates with a note that names the environment variable behind the path.
nb::object read_pem(nb::handle path, const char *variable, const char *what) {
    try {
        nb::object file = glue::import("builtins").attr("open")(path, "rb");
        nb::object data;
        try {
            data = file.attr("read")();
        } catch (...) {
            try {
                file.attr("close")();
            } catch (nb::python_error &) {
                // The read's error is the one worth reporting.
            }
            throw;
        }
        file.attr("close")();
        return data;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) {
            std::string note = truthy(path)
                                   ? std::string("while reading the ") + what + " file named by " + variable
                                   : std::string(variable) + " is unset or empty: a secure port needs the " +
                                         what + " file it names";
            e.value().attr("add_note")(note);
        }
        throw;
    }
}

nb::object add_port_to_server(nb::handle self, nb::object addr, nb::object enable_tls) {
    auto safe_get_value = [](const settings::Text &setting) {
        nb::object value = settings::read(setting);
        return value.is_none() ? nb::object(nb::str("")) : value;
    };
    nb::object cert_path = safe_get_value(settings::kTlsCertPath);
    nb::object key_path = safe_get_value(settings::kTlsKeyPath);
    nb::object logger = g_module.attr("logger");

    if (!truthy(enable_tls)) {
        logger.attr("info")("Adding insecure port %s", addr);
        return self.attr("add_insecure_port")(addr);
    }
    nb::object private_key = read_pem(key_path, settings::kTlsKeyPath.name, "private key");
    nb::object certificate_chain = read_pem(cert_path, settings::kTlsCertPath.name, "certificate chain");
    nb::list pairs;
    pairs.append(nb::make_tuple(private_key, certificate_chain));
    nb::object credentials = g_module.attr("grpc").attr("ssl_server_credentials")(pairs);
    logger.attr("info")("Adding secure port %s", addr);
    return self.attr("add_secure_port")(addr, credentials);
}

void body(nb::module_ &m) {
    m.attr("os") = glue::import("os");
    m.attr("grpc") = glue::import("grpc");
    m.attr("logger") = glue::from_import("morvane.utils.logging", "logger");
    // grpcio has no public server class to derive from. What this module needs of its private module:
    // `_Server` is the class of what the public `grpc.server()` returns, and its constructor takes
    // (thread_pool, generic_handlers, interceptors, options, maximum_concurrent_rpcs, compression, xds) in
    // that order. tests/test_grpc_server.py checks it, so that a grpcio release that changes it fails a test
    // instead of a user.
    nb::object server_base = glue::from_import("grpc._server", "_Server");
    m.attr("_Server") = server_base;

    g_module.set(m);
    g_server_base.set(server_base);

    glue::PyClass(m, "GRPCServer", {g_server_base.get()},
                  "A gRPC server with the runner's message-size, keep-alive and compression settings.")
        .def("__init__", &init, nb::arg("thread_pool"), nb::arg("max_msg_length") = 67108864,
             nb::arg("max_qsize").none() = 10, nb::arg("compression").none() = nb::none(),
             nb::sig("def __init__(self, thread_pool: concurrent.futures.ThreadPoolExecutor, "
                     "max_msg_length: int = 67108864, max_qsize: int | None = 10, "
                     "compression: grpc.Compression | None = None) -> None"),
             kInitDoc)
        .def("add_port_to_server", &add_port_to_server, nb::arg("addr"), nb::arg("enable_tls") = false,
             nb::sig("def add_port_to_server(self, addr: str, enable_tls: bool = False) -> int"),
             "Adds a port; with enable_tls, a TLS port with the key and certificate named by TLS_KEY_PATH and "
             "TLS_CERT_PATH.")
        .finish();
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace
} // namespace morvane_protocol
