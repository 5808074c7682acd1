// The types that the runner class shows to type checkers and to help(): its constructor's signature, whose
// further keyword arguments are the fields of the Runner message, and the declared types of the
// attributes that a runner has (its own, and the Runner fields that it reads from runner_info).
//
// Both are made when the module loads, from the Runner message that the installed message library
// defines, so that they name exactly the fields that construction accepts and delegation serves.
#include "morvane_protocol/base_runner/runner.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner {

namespace {

// The dotted name of the Python class of a message type (a Descriptor).
std::string message_class(nb::handle message_type) {
    nb::object cls = glue::import("google.protobuf.message_factory").attr("GetMessageClass")(message_type);
    return nb::cast<std::string>(cls.attr("__module__")) + "." + nb::cast<std::string>(cls.attr("__qualname__"));
}

bool is_repeated_field(nb::handle field) {
    if (nb::hasattr(field, "is_repeated"))
        return truthy(field.attr("is_repeated"));
    return field.attr("label").equal(field.type().attr("LABEL_REPEATED"));
}

// The type of one value of `field` (one element of a repeated field): what construction accepts for it
// (`argument`), or what reading it gives.
std::string element_type(nb::handle field, bool argument) {
    nb::handle descriptor_class = field.type();
    const long type = nb::cast<long>(field.attr("type"));
    auto is = [&](const char *name) {
        return type == nb::cast<long>(descriptor_class.attr(name));
    };
    if (is("TYPE_STRING"))
        return "str";
    if (is("TYPE_BYTES"))
        return "bytes";
    if (is("TYPE_BOOL"))
        return "bool";
    if (is("TYPE_DOUBLE") || is("TYPE_FLOAT"))
        return "float";
    if (is("TYPE_MESSAGE") || is("TYPE_GROUP")) {
        std::string cls = message_class(field.attr("message_type"));
        return argument ? cls + " | dict[str, typing.Any]" : cls;
    }
    if (is("TYPE_ENUM"))
        return argument ? "int | str" : "int";
    return "int";
}

// The type of `field` as a whole: a map, a repeated field (a list or tuple when given), or a single value.
std::string field_type(nb::handle field, bool argument) {
    if (!is_repeated_field(field))
        return element_type(field, argument);
    nb::object message_type = field.attr("message_type");
    if (!message_type.is_none() && truthy(message_type.attr("GetOptions")().attr("map_entry"))) {
        nb::object entry = message_type.attr("fields_by_name");
        std::string key = element_type(entry["key"], false);
        std::string value = element_type(entry["value"], argument);
        return argument ? "dict[" + key + ", " + value + "]"
                        : "collections.abc.MutableMapping[" + key + ", " + value + "]";
    }
    std::string element = element_type(field, argument);
    if (!argument)
        return "collections.abc.MutableSequence[" + element + "]";
    return "list[" + element + "] | tuple[" + element + ", ...]";
}

bool usable_name(nb::handle name) {
    return truthy(name.attr("isidentifier")()) && !truthy(glue::import("keyword").attr("iskeyword")(name));
}

// The Runner fields (name, descriptor) that can stand as keyword arguments of the constructor: not `id`,
// which the runner id replaces, and none that a named parameter already takes.
std::vector<std::pair<std::string, nb::object>> keyword_fields() {
    static const char *const named[] = {"runner_id",
                                        "nodepool_id",
                                        "compute_cluster_id",
                                        "user_id",
                                        "check_runner_exists",
                                        "base_url",
                                        "pat",
                                        "token",
                                        "num_parallel_polls",
                                        "health_check_port",
                                        "self",
                                        "id"};
    std::vector<std::pair<std::string, nb::object>> fields;
    for (nb::handle field : g_module.attr("resources_pb2").attr("Runner").attr("DESCRIPTOR").attr("fields")) {
        nb::object name = field.attr("name");
        std::string text = nb::cast<std::string>(name);
        bool taken = false;
        for (const char *n : named)
            taken = taken || text == n;
        if (!taken && usable_name(name))
            fields.emplace_back(text, nb::borrow(field));
    }
    return fields;
}

} // namespace

std::string runner_init_signature() {
    std::string text =
        std::string("def __init__(self, runner_id: str, nodepool_id: str, compute_cluster_id: str, "
                    "user_id: str | None = None, check_runner_exists: object = True, base_url: str = '") +
        kDefaultBaseUrl +
        "', pat: str | None = None, token: str | None = None, num_parallel_polls: int = 4, "
        "health_check_port: object = 8080";
    auto fields = keyword_fields();
    if (!fields.empty())
        text += ", *";
    for (auto &[name, field] : fields)
        text += ", " + name + ": " + field_type(field, true) + " = ...";
    return text + ") -> None";
}

void declare_runner_attributes(nb::handle runner_class) {
    // The attributes that construction sets (and `pool`, which the polling sets with several loops), in
    // order; those of the client base are the client library's to declare.
    static const char *const own[][2] = {
        {"runner_id", "str"},
        {"nodepool_id", "str"},
        {"compute_cluster_id", "str"},
        {"user_id", "str"},
        {"logger", "logging.Logger"},
        {"kwargs", "dict[str, typing.Any]"},
        {"runner_info", nullptr}, // the Runner message's class
        {"num_parallel_polls", "int"},
        {"is_stop", "bool"},
        {"input_semaphore", "morvane_protocol.base_runner.MultiAcquireSemaphore"},
        {"max_batch_inputs", "int"},
        {"auto_annotation_tasks_lock", "threading.Lock"},
        {"auto_annotation_tasks", "dict[str, morvane_protocol.auto_annotation_task.AutoAnnotationTask]"},
        {"max_conn_error_interval_sec", "int"},
        {"runner_replica_id", "str"},
        {"stub", "typing.Any"},
        {"channel", "grpc.Channel | None"},
        {"pool", "concurrent.futures.ThreadPoolExecutor"},
    };
    nb::object runner = g_module.attr("resources_pb2").attr("Runner");
    nb::dict annotations;
    for (auto &[name, type] : own)
        annotations[name] = type ? std::string(type) : message_class(runner.attr("DESCRIPTOR"));
    // The Runner fields that reads of the runner reach (those that no attribute of the class shadows).
    for (nb::handle field : runner.attr("DESCRIPTOR").attr("fields")) {
        nb::object name = field.attr("name");
        if (!usable_name(name) || annotations.contains(name) || nb::hasattr(runner_class, name))
            continue;
        annotations[name] = field_type(field, false);
    }
    nb::setattr(runner_class, "__annotations__", annotations);
}

} // namespace morvane_protocol::base_runner
