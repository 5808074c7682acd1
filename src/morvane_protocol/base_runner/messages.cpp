// The messages of the work polling: statuses, requests, checks of what the model methods give.
#include "glue/checks.hpp"
#include "glue/interned.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <sys/random.h>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

nb::object imported(const char *name, const char *source_module) {
    nb::object value = nb::getattr(g_module.get(), name, nb::handle());
    if (value.is_valid())
        return value;
    return glue::from_import(source_module, name);
}

bool extra_logs() {
    return truthy(g_module.attr("EXTRA_LOGS"));
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double as_double(nb::handle h) {
    double v = glue::check_number(PyFloat_AsDouble(h.ptr()));
    return v;
}

double const_seconds(const char *name) {
    return as_double(g_module.attr(name));
}

unsigned long thread_ident() {
    return PyThread_get_thread_ident();
}

// The hexadecimal digits of a new random (version 4) UUID. Its bytes come straight from the kernel's random
// source, as uuid.uuid4() takes them, but without giving the GIL up around the read: a request id per iteration
// would otherwise let the threads that wait for the GIL (gRPC's) in and out for nothing.
std::string uuid_hex() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
        return nb::cast<std::string>(glue::import("uuid").attr("uuid4")().attr("hex"));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (size_t i = 0; i < sizeof bytes; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return hex;
}

nb::object status_code(const char *name) {
    return imported("status_code_pb2", "morvane_grpc.grpc.api.status").attr(name);
}

nb::object make_message(const char *module, const char *cls, nb::handle kwargs) {
    nb::object type = imported(module, module[0] == 's' && module[1] == 't' ? "morvane_grpc.grpc.api.status"
                                                                            : "morvane_grpc.grpc.api")
                          .attr(cls);
    return glue::steal_or_raise(PyObject_Call(type.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// What the model methods give is checked where it leaves the model, so that a wrong value fails with a text
// that names the method, rather than somewhere inside the handling of outputs.
std::string type_name_of(nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    nb::object name = glue::steal_or_raise(PyType_GetQualName(type));
    std::string text = nb::cast<std::string>(name);
    nb::object module = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), "__module__", nb::none());
    if (nb::isinstance<nb::str>(module)) {
        std::string m = nb::cast<std::string>(module);
        if (m != "builtins")
            text = m + "." + text;
    }
    return text;
}

// Raises TypeError unless `value` is a RunnerItemOutput; `how` is "returned" or "yielded".
void check_model_output(Loop &loop, nb::handle value, const char *method, const char *how) {
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(loop.output_cls.ptr())))
        return;
    glue::raise(PyExc_TypeError,
                std::string(method) + " " + how + " " + type_name_of(value) + ", expected a RunnerItemOutput");
}

// An iterator over what a streaming model method returned; TypeError when that is not iterable, or is a text,
// bytes or a mapping (iterable, but of characters or keys, never of outputs).
nb::object model_output_stream(nb::handle outputs, const char *method) {
    PyObject *o = outputs.ptr();
    if ((!Py_TYPE(o)->tp_iter && !PySequence_Check(o)) || PyUnicode_Check(o) || PyBytes_Check(o) ||
        PyByteArray_Check(o) || PyDict_Check(o))
        glue::raise(PyExc_TypeError, std::string(method) + " returned " + type_name_of(outputs) +
                                         ", expected an iterable of RunnerItemOutput");
    nb::object it = glue::steal_or_raise(PyObject_GetIter(o));
    return it;
}

void close_model_outputs(Loop &loop, nb::handle outputs, const char *method, nb::handle item_id) {
    try {
        close_iterable(outputs);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        glue::log_with_exception(loop.logger, "warning", e, "Closing the outputs of %s for item %s failed", method,
                                 item_id);
    }
}

namespace {

const glue::InternedName kUserAppId("user_app_id");
const glue::InternedName kRunnerId("runner_id");
const glue::InternedName kNodepoolId("nodepool_id");
const glue::InternedName kComputeClusterId("compute_cluster_id");
const glue::InternedName kStatus("status");
const glue::InternedName kCode("code");
const glue::InternedName kDescription("description");
const glue::InternedName kCopyFrom("CopyFrom");

void set_field(nb::handle message, const glue::InternedName &name, nb::handle value) {
    glue::check(PyObject_SetAttr(message.ptr(), name.ptr(), value.ptr()));
}

} // namespace

// Built in place: a sub-message given to a message's constructor is copied through its serialized form, and
// a keyword dictionary costs a call of its own.
nb::object new_request(Loop &loop) {
    nb::handle r = loop.runner;
    nb::object cls = imported("service_pb2", "morvane_grpc.grpc.api").attr("PostRunnerItemOutputsRequest");
    nb::object user_app_id = glue::get_attr(r, kUserAppId);
    nb::object message = cls();
    if (!user_app_id.is_none()) {
        nb::object field = glue::get_attr(message, kUserAppId);
        if (Py_TYPE(field.ptr()) == Py_TYPE(user_app_id.ptr())) {
            glue::get_attr(field, kCopyFrom)(user_app_id);
        } else {
            // Any other value (a dictionary, a wrong type) is taken, or refused, the constructor's way.
            nb::dict kw;
            kw["user_app_id"] = user_app_id;
            message = make_message("service_pb2", "PostRunnerItemOutputsRequest", kw);
        }
    }
    set_field(message, kRunnerId, glue::get_attr(r, kRunnerId));
    set_field(message, kNodepoolId, glue::get_attr(r, kNodepoolId));
    set_field(message, kComputeClusterId, glue::get_attr(r, kComputeClusterId));
    return message;
}

nb::object set_status(nb::handle message, nb::handle code, const char *description) {
    nb::object status = glue::get_attr(message, kStatus);
    set_field(status, kCode, code);
    set_field(status, kDescription, nb::str(description));
    return status;
}

bool code_is(nb::handle code, const char *name) {
    return code.equal(status_code(name));
}

bool code_is(nb::handle code, nb::handle codes, const char *name) {
    return code.equal(codes.attr(name));
}

nb::object rpc_code(nb::handle exc) {
    nb::object code_fn = nb::getattr(exc, "code", nb::none());
    if (code_fn.is_none() || !PyCallable_Check(code_fn.ptr()))
        return nb::none();
    return code_fn();
}

std::string format_exception(nb::handle exc) {
    nb::object lines = glue::import("traceback").attr("format_exception")(exc);
    return nb::cast<std::string>(nb::str("").attr("join")(lines));
}

// A copy of a work message with every auto-annotation credential replaced, so that the message can be logged
// or printed whole. Messages without a credential are returned as they are.
nb::object redacted(nb::handle message) {
    nb::object items = message.attr("runner_items");
    bool any = false;
    for (nb::handle item : items) {
        if (truthy(item.attr("HasField")("auto_annotation_request")) &&
            truthy(item.attr("auto_annotation_request").attr("authorization_value"))) {
            any = true;
            break;
        }
    }
    if (!any)
        return nb::borrow(message);
    nb::object copy = nb::borrow(message.type())();
    copy.attr("CopyFrom")(message);
    for (nb::handle item : copy.attr("runner_items")) {
        if (truthy(item.attr("HasField")("auto_annotation_request")) &&
            truthy(item.attr("auto_annotation_request").attr("authorization_value")))
            nb::setattr(item.attr("auto_annotation_request"), "authorization_value", nb::str("[REDACTED]"));
    }
    return copy;
}

// Puts `output` into the request's `runner_item_outputs`. The list's append() copies a message through its
// serialized form (serialize, then parse); a copy made straight into a new element of the list costs about a third
// of that, and no serialized copy of the output is held meanwhile. The model's object is read, never changed.
// Anything but a message of the list's own type is left to append(), which copies it or refuses it its own way.
void append_output(nb::handle request, nb::handle output) {
    nb::object outputs = request.attr("runner_item_outputs");
    nb::object element = outputs.attr("add")();
    if (Py_TYPE(element.ptr()) == Py_TYPE(output.ptr())) {
        glue::get_attr(element, kCopyFrom)(output);
        return;
    }
    outputs.attr("pop")();
    outputs.attr("append")(output);
}

std::shared_ptr<SendBacklog> new_send_backlog(long long loops) {
    return std::make_shared<SendBacklog>(kSendBacklog, nb::cast<long long>(g_module.attr("_SEND_BACKLOG_BYTES")),
                                         loops, as_double(g_module.attr("_SEND_MIN_RATE")));
}

nb::object end_of_queue() {
    return imported("END_OF_QUEUE", "morvane_protocol.utils.constants");
}

nb::object opening_message(Loop &loop) {
    nb::object message = new_request(loop);
    message.attr("runner_replica_id") = loop.runner.attr("runner_replica_id");
    nb::object status = set_status(message, status_code("RUNNER_STREAM_START"), "Success");
    status.attr("internal_details") =
        loop.primary ? nb::object(task_runner_item_ids(loop.runner)) : nb::object(nb::str(""));
    return message;
}

nb::object failure_status(nb::python_error &e, const char *description) {
    nb::object value = nb::borrow(e.value());
    std::string text = nb::cast<std::string>(nb::str(value));
    nb::dict st;
    st["code"] = status_code("RUNNER_PROCESSING_FAILED");
    st["description"] = description;
    st["details"] = text;
    st["stack_trace"] = nb::str(format_exception(value).c_str()).attr("split")("\n");
    st["internal_details"] = text;
    return make_message("status_pb2", "Status", st);
}

} // namespace morvane_protocol::base_runner::polling
