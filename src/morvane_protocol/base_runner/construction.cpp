// Construction of a runner and the rest of the class: attribute delegation to the Runner message,
// its text, admission control.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

#include "glue/exit_steps.hpp"
#include "glue/process.hpp"
#include "morvane_protocol/base_runner/liveness.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

#include <csignal>

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane_protocol::base_runner {
namespace settings = utils::settings;

nb::object new_lock() {
    return glue::import("threading").attr("Lock")();
}

nb::object permits_from(nb::handle num_parallel_polls) {
    nb::object permits = settings::read(settings::kMaxBatchSize, nb::none());
    if (!permits.is_none())
        return permits;
    nb::object value = builtin("int")(num_parallel_polls);
    if (nb::cast<long long>(value) < 1)
        glue::raise(PyExc_ValueError, "num_parallel_polls must be at least 1 when MORVANE_MAX_BATCH_SIZE is "
                                      "unset (it sizes the input semaphore), got " +
                                          nb::cast<std::string>(nb::repr(num_parallel_polls)));
    return value;
}

nb::handle missing_argument() {
    static glue::ProcessRef missing;
    if (!missing)
        missing.set(glue::import("builtins").attr("object")());
    return missing.get();
}

namespace {

// What a constructor argument may be. A count is an int, and a bool, though an int to the interpreter, is
// refused as one: True for num_parallel_polls is a mistake, not one loop.
enum class Kind { Text, TextOrNone, Count };

[[noreturn]] void refuse_argument(const std::string &name, const std::string &expected, nb::handle value) {
    glue::raise(PyExc_TypeError, name + " must be " + expected + ", got " +
                                     nb::cast<std::string>(nb::handle(value.type()).attr("__name__")));
}

void check_argument(const char *name, nb::handle value, Kind kind) {
    bool ok = false;
    const char *expected = "";
    switch (kind) {
    case Kind::Text:
        ok = PyUnicode_Check(value.ptr());
        expected = "a str";
        break;
    case Kind::TextOrNone:
        ok = value.is_none() || PyUnicode_Check(value.ptr());
        expected = "a str or None";
        break;
    case Kind::Count:
        ok = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
        expected = "an int";
        break;
    }
    if (value.is(missing_argument()))
        glue::raise(PyExc_TypeError,
                    std::string("BaseRunner() missing required argument: ") + name + " (" + expected + ")");
    if (!ok)
        refuse_argument(name, expected, value);
}

// Whether `value` suits one element of the Runner message's field `field` (a FieldDescriptor), and if
// not, what would. Messages accept an instance of their type or a dict of its fields.
bool suits_field(nb::handle field, nb::handle value, std::string &expected) {
    nb::handle descriptor_class = field.type();
    const long type = nb::cast<long>(field.attr("type"));
    PyObject *v = value.ptr();
    const bool integer = PyIndex_Check(v) && !PyBool_Check(v);
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_STRING"))) {
        expected = "str";
        return PyUnicode_Check(v);
    }
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_BYTES"))) {
        expected = "bytes";
        return PyBytes_Check(v);
    }
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_BOOL"))) {
        expected = "bool";
        return PyBool_Check(v);
    }
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_DOUBLE")) ||
        type == nb::cast<long>(descriptor_class.attr("TYPE_FLOAT"))) {
        expected = "float or int";
        return PyFloat_Check(v) || integer;
    }
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_MESSAGE"))) {
        nb::object full_name = field.attr("message_type").attr("full_name");
        expected = nb::cast<std::string>(full_name) + " or dict";
        if (PyDict_Check(v))
            return true;
        nb::object descriptor = nb::getattr(value, "DESCRIPTOR", nb::none());
        return !descriptor.is_none() && nb::hasattr(descriptor, "full_name") &&
               descriptor.attr("full_name").equal(full_name);
    }
    if (type == nb::cast<long>(descriptor_class.attr("TYPE_ENUM"))) {
        expected = "int or str";
        return integer || PyUnicode_Check(v);
    }
    expected = "int";
    return integer;
}

bool is_repeated(nb::handle field) {
    if (nb::hasattr(field, "is_repeated"))
        return truthy(field.attr("is_repeated"));
    return field.attr("label").equal(field.type().attr("LABEL_REPEATED"));
}

// The extra keyword arguments, fields of the Runner message: a value of the field's type, a list or
// tuple of them for a repeated field (a str would otherwise become a list of its characters). A name
// that is no field is left to the message, whose error names it; "id" is replaced by runner_id.
void check_runner_fields(const nb::kwargs &kwargs) {
    nb::object fields = g_module.attr("resources_pb2").attr("Runner").attr("DESCRIPTOR").attr("fields_by_name");
    for (auto [key, value] : kwargs) {
        nb::object field = fields.attr("get")(key);
        if (field.is_none() || nb::str(key).equal(nb::str("id")))
            continue;
        const std::string name = nb::cast<std::string>(key);
        std::string expected;
        if (!is_repeated(field)) {
            if (!suits_field(field, value, expected))
                refuse_argument(name, (expected.rfind("int", 0) == 0 ? "an " : "a ") + expected, value);
            continue;
        }
        nb::object message_type = field.attr("message_type");
        if (!message_type.is_none() && truthy(message_type.attr("GetOptions")().attr("map_entry"))) {
            if (!PyDict_Check(value.ptr()))
                refuse_argument(name, "a dict", value);
            continue;
        }
        if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
            suits_field(field, value, expected);
            refuse_argument(name, "a list of " + expected, value);
        }
        for (nb::handle element : value)
            if (!suits_field(field, element, expected))
                glue::raise(PyExc_TypeError,
                            name + " must be a list of " + expected + ", got " +
                                nb::cast<std::string>(nb::handle(value.type()).attr("__name__")) + " holding " +
                                nb::cast<std::string>(nb::handle(element.type()).attr("__name__")));
    }
}

// A polling loop is a thread, and the permits that the count sizes are kept in 32 bits: a count beyond that
// (10**20 did not even convert) is refused by name. Counts below 1 are refused where they cannot serve.
void check_loop_count(nb::handle num_parallel_polls) {
    int overflow = 0;
    const long long count = glue::check_number(PyLong_AsLongLongAndOverflow(num_parallel_polls.ptr(), &overflow));
    auto got = [&] {
        return ", got " + nb::cast<std::string>(nb::repr(num_parallel_polls));
    };
    if (overflow > 0 || count > settings::kMaxCount)
        glue::raise(PyExc_ValueError,
                    "num_parallel_polls must be at most " + std::to_string(settings::kMaxCount) + got());
    if (overflow < 0)
        glue::raise(PyExc_ValueError, "num_parallel_polls must be at least 1" + got());
}

// The types of the arguments, checked before anything is set on the runner or installed. check_runner_exists
// and health_check_port are accepted and ignored, whatever their value: a launcher that passes its own None
// or a port read as text still starts a runner.
void check_argument_types(nb::handle runner_id, nb::handle nodepool_id, nb::handle compute_cluster_id,
                          nb::handle user_id, nb::handle base_url, nb::handle pat, nb::handle token,
                          nb::handle num_parallel_polls, const nb::kwargs &kwargs) {
    check_argument("runner_id", runner_id, Kind::Text);
    check_argument("nodepool_id", nodepool_id, Kind::Text);
    check_argument("compute_cluster_id", compute_cluster_id, Kind::Text);
    check_argument("user_id", user_id, Kind::TextOrNone);
    check_argument("base_url", base_url, Kind::Text);
    check_argument("pat", pat, Kind::TextOrNone);
    check_argument("token", token, Kind::TextOrNone);
    check_argument("num_parallel_polls", num_parallel_polls, Kind::Count);
    check_loop_count(num_parallel_polls);
    check_runner_fields(kwargs);
}

// The user id, from the argument or MORVANE_USER_ID.
nb::object resolve_user_id(nb::handle user_id) {
    nb::object resolved = nb::borrow(user_id);
    if (resolved.is_none() || !truthy(resolved))
        resolved = settings::read(settings::kUserId);
    if (!truthy(resolved))
        glue::raise(g_module.attr("UserError"),
                    "Set MORVANE_USER_ID as environment variables or pass user_id as input arguments");
    return resolved;
}

// The runner's identifiers, its logger and its Runner message.
void set_identity(nb::handle self, nb::handle runner_id, nb::handle nodepool_id, nb::handle compute_cluster_id,
                  nb::handle user_id, nb::kwargs kwargs) {
    self.attr("runner_id") = runner_id;
    self.attr("nodepool_id") = nodepool_id;
    self.attr("compute_cluster_id") = compute_cluster_id;
    self.attr("user_id") = user_id;
    self.attr("logger") = g_module.attr("logger");
    nb::dict fields;
    for (auto [key, value] : kwargs)
        fields[key] = value;
    fields["id"] = runner_id;
    self.attr("kwargs") = fields;
    self.attr("runner_info") = glue::steal_or_raise(
        PyObject_Call(g_module.attr("resources_pb2").attr("Runner").ptr(), nb::tuple().ptr(), fields.ptr()));
}

// The number of polling loops, the stop flag and the input permits.
void set_polling(nb::handle self, nb::handle num_parallel_polls) {
    self.attr("num_parallel_polls") = num_parallel_polls;
    self.attr("is_stop") = false;
    nb::object permits = permits_from(num_parallel_polls);
    self.attr("input_semaphore") = g_module.attr("MultiAcquireSemaphore")(permits);
    self.attr("max_batch_inputs") = permits;
}

// Locks, the task table, the connection-error accounting, the registry of open streams and the replica id.
void set_bookkeeping(nb::handle self) {
    self.attr("_stop_lock") = new_lock();
    self.attr("auto_annotation_tasks_lock") = new_lock();
    self.attr("auto_annotation_tasks") = nb::dict();
    self.attr("max_conn_error_interval_sec") =
        settings::read(settings::kMaxConnErrorIntervalSec, g_module.attr("MAX_CONN_ERROR_INTERVAL_SEC"));
    self.attr("_last_successful_conn_time") = glue::import("time").attr("time")();
    self.attr("_conn_error_count") = 0;
    self.attr("_error_lock") = new_lock();
    self.attr("_active_streams") = nb::set();
    self.attr("_active_streams_lock") = new_lock();
    nb::object replica = settings::read(settings::kRunnerReplicaId);
    if (replica.is_none())
        replica = glue::import("uuid").attr("uuid4")().attr("hex");
    self.attr("runner_replica_id") = replica;
}

// The health flags, reset on the handler class itself.
void reset_health_flags() {
    nb::object health = g_module.attr("HealthProbeRequestHandler");
    liveness::runner_constructed();
    health.attr("is_ready") = false;
    health.attr("is_startup") = false;
}

// The SIGTERM handler (main thread only) and the exit steps.
void install_stop_hooks(nb::handle self) {
    nb::object stop = self.attr("stop");
    if (glue::is_main_thread())
        glue::set_signal_handler(SIGTERM, stop);
    // Both hold the runner weakly: a runner that its owner drops is freed, and its steps are skipped.
    glue::at_exit_after_joins(stop);
    glue::at_exit(glue::ExitStep::StopRunners, self, &stop_before_thread_join, "stopping the runner at exit");
}

} // namespace

void runner_init(nb::handle self, nb::handle runner_id, nb::handle nodepool_id, nb::handle compute_cluster_id,
                 nb::handle user_id, nb::handle /*check_runner_exists*/, nb::handle base_url, nb::handle pat,
                 nb::handle token, nb::handle num_parallel_polls, nb::handle /*health_check_port*/,
                 nb::kwargs kwargs) {
    check_argument_types(runner_id, nodepool_id, compute_cluster_id, user_id, base_url, pat, token,
                         num_parallel_polls, kwargs);
    nb::object resolved = resolve_user_id(user_id);
    // Native state first: a SIGTERM during the rest of construction already runs stop().
    self.attr(kStateAttr) = nb::type<RunnerState>()();
    set_identity(self, runner_id, nodepool_id, compute_cluster_id, resolved, kwargs);
    set_polling(self, num_parallel_polls);
    set_bookkeeping(self);
    reset_health_flags();
    install_stop_hooks(self);
    // The client base.
    g_module.attr("BaseClient")
        .attr("__init__")(self, "user_id"_a = resolved, "app_id"_a = "", "base"_a = base_url, "pat"_a = pat,
                          "token"_a = token);
    // The lock that guards the stub's renewal, and the first stub.
    self.attr("_stub_update_lock") = new_lock();
    self.attr("stub") = nb::none();
    self.attr("channel") = nb::none();
    self.attr("_update_stub")();
}

nb::object runner_getattr(nb::handle self, nb::str name) {
    PyObject *info = PyObject_GenericGetAttr(self.ptr(), nb::str("runner_info").ptr());
    if (!info) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        glue::raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self.ptr())->tp_name +
                                              "' object has no attribute '" + nb::cast<std::string>(name) + "'");
    }
    return nb::getattr(nb::steal(info), name);
}

nb::str runner_str(nb::handle self) {
    nb::object info = self.attr("runner_info");
    nb::list entries;
    for (nb::handle key : self.attr("kwargs"))
        if (nb::hasattr(info, key))
            entries.append(nb::str(key) + nb::str("=") + nb::str(nb::getattr(info, key)));
    return nb::borrow<nb::str>(nb::str("Runner Details: \n") + nb::str(", ").attr("join")(entries) +
                               nb::str("\n"));
}

bool check_admission(nb::handle) {
    if (!truthy(g_module.attr("is_server_running")()))
        return true;
    return truthy(g_module.attr("HealthProbeRequestHandler").attr("is_ready"));
}

} // namespace morvane_protocol::base_runner
