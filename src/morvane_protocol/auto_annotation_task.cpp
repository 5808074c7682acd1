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

    // Least stand-in until the task itself is in place: it cannot be constructed.
    glue::PyClass(m, "AutoAnnotationTask", {})
        .def("__init__",
             [](nb::handle, nb::args, nb::kwargs) {
                 PyErr_SetString(PyExc_NotImplementedError,
                                 "auto-annotation tasks are not available in this build");
                 throw nb::python_error();
             })
        .finish();
    m.def("extract_task_id_from_runner_item_id", &extract_task_id_from_runner_item_id, nb::arg("item_id"));
}

glue::ModuleRegistrar reg("morvane_protocol.auto_annotation_task", false, &body);

} // namespace
