// The messages of the work polling: statuses, requests, the opening message, redaction for logs.
#include "glue/checks.hpp"
#include "glue/interned.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

nb::object status_code(const char *name) {
    return imported("status_code_pb2", "morvane_grpc.grpc.api.status").attr(name);
}

nb::object make_message(const char *module, const char *cls, nb::handle kwargs) {
    nb::object type = imported(module, module[0] == 's' && module[1] == 't' ? "morvane_grpc.grpc.api.status"
                                                                            : "morvane_grpc.grpc.api")
                          .attr(cls);
    return glue::steal_or_raise(PyObject_Call(type.ptr(), nb::tuple().ptr(), kwargs.ptr()));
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

namespace {

const glue::InternedName kRunnerItemOutputs("runner_item_outputs");
const glue::InternedName kAdd("add");
const glue::InternedName kSerializePartialToString("SerializePartialToString");
const glue::InternedName kMergeFromString("MergeFromString");

// Bytes of a varint.
long long varint_bytes(unsigned long long value) {
    long long n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

} // namespace

// A large streamed output used to be copied into its message on the loop's thread, sized there by serializing the
// message once, and serialized again by gRPC on its own thread: each output's memory was taken and given back by
// two threads, and glibc handed the freed pages of the loop threads' arenas back to the system between outputs
// (with 64 loops of 1 MiB outputs the runner faulted in about half again the pages of a client that makes each
// message on the thread that sends it). Serialized at the yield, the output is copied and sized at once; gRPC's
// thread builds its message when it asks for it, sends it and frees it, as such a client does. A tuple in a send
// queue is always such an output: every other entry is a message or END_OF_QUEUE.
nb::object pending_output(nb::handle head, long long head_bytes, nb::handle output, long long &bytes) {
    if (!output.type().is(imported("service_pb2", "morvane_grpc.grpc.api").attr("RunnerItemOutput")))
        return nb::object();
    nb::object serialized = glue::get_attr(output, kSerializePartialToString)();
    if (!PyBytes_Check(serialized.ptr()))
        return nb::object();
    const long long size = PyBytes_GET_SIZE(serialized.ptr());
    // The list's field: its tag (field 3, length-delimited: one byte), the length, the output.
    bytes = head_bytes + 1 + varint_bytes(static_cast<unsigned long long>(size)) + size;
    return nb::make_tuple(head, serialized);
}

nb::object queued_message(nb::handle entry) {
    if (!PyTuple_Check(entry.ptr()))
        return nb::borrow(entry);
    nb::handle head = PyTuple_GET_ITEM(entry.ptr(), 0);
    nb::handle serialized = PyTuple_GET_ITEM(entry.ptr(), 1);
    nb::object message = nb::borrow(head.type())();
    glue::get_attr(message, kCopyFrom)(head);
    nb::object element = glue::get_attr(glue::get_attr(message, kRunnerItemOutputs), kAdd)();
    glue::get_attr(element, kMergeFromString)(serialized);
    return message;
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
