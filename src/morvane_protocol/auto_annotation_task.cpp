// One running auto-annotation task.
#include "glue/glue.hpp"

namespace {

// The task id of an auto-annotation item id: "task-<task id>" optionally followed by "-<more>".
nb::str extract_task_id_from_runner_item_id(nb::str item_id) {
    auto text = nb::cast<std::string>(item_id);
    static const std::string prefix = "task-";
    if (text.rfind(prefix, 0) != 0) {
        PyErr_SetString(PyExc_ValueError, "item_id for auto annotation task must start with 'task-'.");
        throw nb::python_error();
    }
    std::string rest = text.substr(prefix.size());
    std::string task_id = rest.substr(0, rest.find('-'));
    if (task_id.empty()) {
        PyErr_SetObject(PyExc_ValueError, nb::str("Invalid format for auto annotation task item id '{}'; missing "
                                                  "task ID.")
                                              .format(item_id)
                                              .ptr());
        throw nb::python_error();
    }
    return nb::str(task_id.c_str(), task_id.size());
}

using glue::truthy;

[[noreturn]] void invalid(const char *message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw nb::python_error();
}

// Keeps the item id first, then checks the request.
void task_init(nb::handle self, nb::str item_id, nb::handle request, nb::handle runner, nb::kwargs kwargs) {
    self.attr("item_id") = item_id;
    self.attr("request") = request;
    self.attr("runner") = runner;
    self.attr("client_kwargs") = kwargs;
    self.attr("_started") = false;
    self.attr("_stopped") = false;
    nb::str task_id = extract_task_id_from_runner_item_id(item_id);
    nb::object task = request.attr("task");
    if (!task_id.equal(task.attr("id")))
        invalid("The task id of the work item's id does not match the request's task id.");
    nb::object inputs = request.attr("post_model_outputs_request").attr("inputs");
    if (nb::len(inputs) != 1)
        invalid("An auto-annotation request must carry exactly one input.");
    if (!truthy(nb::object(inputs[0]).attr("data").attr("video").attr("url")))
        invalid("The input of an auto-annotation request must have a video URL.");
    if (nb::len(nb::object(task.attr("concepts"))) == 0)
        invalid("At least one task concept must be provided");
    if (!truthy(task.attr("user_id")))
        invalid("An auto-annotation task needs a user id.");
    if (!truthy(task.attr("app_id")))
        invalid("An auto-annotation task needs an app id.");
    nb::object source = task.attr("input_source");
    if (!truthy(source.attr("id")))
        invalid("An auto-annotation task needs an input id.");
    nb::object workers = task.attr("worker").attr("workers");
    if (nb::len(workers) == 0 || !truthy(nb::object(workers[0]).attr("model").attr("model_version").attr("id")))
        invalid("An auto-annotation task needs a model version id.");
    nb::object input_type = nb::borrow(source.type()).attr("INPUT");
    if (!source.attr("type").equal(input_type)) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Only an input is supported as the source of an auto-annotation task.");
        throw nb::python_error();
    }
}

void body(nb::module_ &m) {
    glue::import("morvane.client.input");
    glue::import("morvane_grpc.grpc.api.resources_pb2");
    glue::import("morvane_grpc.grpc.api.service_pb2");
    glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    glue::import("morvane_protocol.utils.auto_annotation_task.concept_filter");
    glue::import("morvane_protocol.utils.auto_annotation_task.frame_drop_chance");
    glue::import("morvane_protocol.utils.auto_annotation_task.logger");
    glue::import("morvane_protocol.utils.auto_annotation_task.metrics");
    glue::import("morvane_protocol.utils.batcher");
    glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque");
    glue::import("morvane_protocol.utils.watchdog");
    glue::import("morvane_protocol.utils.ffmpeg");
    glue::import("morvane_protocol.utils.video_metadata");

    // The least task until the task itself is in place: it validates its request and acknowledges its start,
    // but annotates nothing and runs no thread; it counts as done once stopped.
    glue::PyClass(m, "AutoAnnotationTask", {}, "One running auto-annotation task.")
        .def("__init__", &task_init, nb::arg("item_id"), nb::arg("request"), nb::arg("runner") = nb::none(),
             nb::arg("kwargs"))
        .def("start",
             [](nb::handle self) {
                 if (nb::cast<bool>(self.attr("_started"))) {
                     PyErr_SetString(PyExc_RuntimeError, "Auto-annotation task was already started.");
                     throw nb::python_error();
                 }
                 self.attr("_started") = true;
                 nb::object service = glue::import("morvane_grpc.grpc.api.service_pb2");
                 nb::object status =
                     glue::import("morvane_grpc.grpc.api.status.status_pb2")
                         .attr("Status")(
                             nb::arg("code") =
                                 glue::import("morvane_grpc.grpc.api.status.status_code_pb2").attr("SUCCESS"),
                             nb::arg("description") = "Auto-annotation task started.");
                 return service.attr("RunnerItemOutput")(nb::arg("multi_output_response") = service.attr(
                                                             "MultiOutputResponse")(nb::arg("status") = status));
             })
        .def(
            "refresh", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("item_id"), nb::arg("request"))
        .def("is_done", [](nb::handle self) { return nb::cast<bool>(self.attr("_stopped")); })
        .def(
            "stop", [](nb::handle self, bool, bool) { self.attr("_stopped") = true; }, nb::arg("wait"),
            nb::arg("skip_wait_concept_filter_refresher") = false)
        .finish();
    m.def("extract_task_id_from_runner_item_id", &extract_task_id_from_runner_item_id, nb::arg("item_id"));
}

glue::ModuleRegistrar reg("morvane_protocol.auto_annotation_task", false, &body);

} // namespace
