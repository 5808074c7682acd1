// Annotations from a frame's filtered model output or from a notice, with bounding boxes clamped
// into the image.
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <cmath>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

void clamp_bounding_box(nb::handle self, nb::handle frame_time, nb::handle bbox) {
    static const std::pair<const char *, const char *> coordinates[] = {{"top_row", "top row"},
                                                                        {"left_col", "left column"},
                                                                        {"bottom_row", "bottom row"},
                                                                        {"right_col", "right column"}};
    std::vector<std::string> warnings;
    for (const auto &[field, name] : coordinates) {
        double value = nb::cast<double>(bbox.attr(field));
        double clamped = value < 1.0 ? value : 1.0;
        clamped = clamped > 0.0 ? clamped : 0.0;
        if (clamped != value || std::isnan(value))
            warnings.push_back(std::string(name) + " value " + nb::cast<std::string>(nb::repr(nb::float_(value))) +
                               " to " + nb::cast<std::string>(nb::repr(nb::float_(clamped))));
        nb::setattr(bbox, field, nb::float_(clamped));
    }
    if (!warnings.empty()) {
        std::string text;
        for (size_t i = 0; i < warnings.size(); ++i)
            text += (i ? ", " : "") + warnings[i];
        self.attr("logger").attr("warning")("clamping bounding box %s", nb::str(text.c_str()),
                                            nb::arg("frame_time").none() = frame_time);
    }
}

// The part that every annotation of the task shares: its input and task ids, the success status and
// the model version. It is made again when one of the task's fields has been replaced. The fields go
// through constructors, of messages without sub-messages, so that they are taken as a constructor
// takes them.
nb::object annotation_head(nb::handle self, nb::handle res) {
    TaskState &st = state(self);
    nb::object input_id = self.attr("input_id");
    nb::object task_id = self.attr("task_id");
    nb::object model_version_id = self.attr("model_version_id");
    if (st.annotation_head.is_valid() && st.head_input_id.is(input_id) && st.head_task_id.is(task_id) &&
        st.head_model_version_id.is(model_version_id))
        return st.annotation_head;
    nb::object success = status_code_pb2().attr("ANNOTATION_SUCCESS");
    nb::object head = res.attr("Annotation")(nb::arg("input_id") = input_id, nb::arg("task_id") = task_id);
    head.attr("status").attr("CopyFrom")(status_pb2().attr("Status")(nb::arg("code") = success));
    nb::object model_version = head.attr("worker").attr("model").attr("model_version");
    model_version.attr("CopyFrom")(res.attr("ModelVersion")(nb::arg("id") = model_version_id));
    st.annotation_head = head;
    st.head_input_id = input_id;
    st.head_task_id = task_id;
    st.head_model_version_id = model_version_id;
    return head;
}

nb::list make_annotations(nb::handle self, nb::handle frame_time, nb::handle frame_data, nb::handle metadata) {
    nb::handle res = resources_pb2();
    std::optional<std::int64_t> frame_time_ms;
    if (!frame_time.is_none()) {
        std::int64_t us = duration_to_us(frame_time);
        std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
        // A source whose first time stamp is negative: its frames are written at 0.
        frame_time_ms = ms < 0 ? 0 : ms;
    }
    // Built in place: a message handed to a constructor is serialised and parsed again, which would copy
    // the frame data (it may hold images) several times; `fill` copies it once into the frame's data.
    // What every annotation of the task carries (its ids, status and model version) is copied from
    // the task's annotation head, made once from the task's fields.
    nb::object annotation_cls = res.attr("Annotation");
    nb::object head = annotation_head(self, res);
    auto make_annotation = [&](auto &&fill) {
        nb::object annotation = annotation_cls();
        annotation.attr("CopyFrom")(head);
        if (!metadata.is_none())
            annotation.attr("data").attr("metadata").attr("update")(metadata);
        if (frame_time_ms) {
            nb::object frame = annotation.attr("data").attr("frames").attr("add")();
            frame.attr("frame_info").attr("time") = nb::int_(*frame_time_ms);
            fill(frame.attr("data"));
        }
        return annotation;
    };
    nb::list out;
    if (!frame_data.is_none()) {
        nb::object regions = frame_data.attr("regions");
        if (nb::len(regions) > 0) {
            for (nb::handle region : regions) {
                nb::object info = region.attr("region_info");
                if (glue::truthy(info.attr("HasField")("bounding_box")))
                    clamp_bounding_box(self, frame_time, info.attr("bounding_box"));
            }
            // Each annotation's frame data holds just its region.
            for (nb::handle region : regions)
                out.append(make_annotation(
                    [&](nb::handle data) { data.attr("regions").attr("add")().attr("CopyFrom")(region); }));
            return out;
        }
    }
    out.append(make_annotation([&](nb::handle data) {
        if (!frame_data.is_none())
            data.attr("CopyFrom")(frame_data);
    }));
    return out;
}

// Whether `data` holds a concept, or a region with a bounding box whose own data holds one (at any depth):
// what the concept filter can keep.
bool has_annotatable(nb::handle data) {
    if (nb::len(nb::object(data.attr("concepts"))) > 0)
        return true;
    for (nb::handle region : data.attr("regions"))
        if (glue::truthy(region.attr("region_info").attr("HasField")("bounding_box")) &&
            has_annotatable(region.attr("data")))
            return true;
    return false;
}

} // namespace

OutputOffer output_offer(nb::handle data) {
    if (has_annotatable(data))
        return OutputOffer::Annotatable;
    // An empty output is a frame without predictions, which says nothing of the model.
    if (nb::cast<std::int64_t>(data.attr("ByteSize")()) == 0)
        return OutputOffer::Nothing;
    return OutputOffer::Unusable;
}

void warn_unusable_output(nb::handle self, nb::handle frame_time, nb::handle data) {
    std::string fields;
    for (nb::handle field : data.attr("ListFields")())
        fields += (fields.empty() ? "" : ", ") + nb::cast<std::string>(field[0].attr("name"));
    self.attr("logger").attr("warning")(
        "the model's output holds %s and nothing that can become an annotation: annotations are made from the "
        "concepts of an output's data (tags) and from its regions that have a bounding box and concepts (boxes); "
        "further outputs like it are not reported",
        nb::str(fields.c_str()), nb::arg("frame_time").none() = frame_time);
}

void add_annotations(glue::PyClass &cls) {
    cls.def("_make_annotations", &make_annotations, nb::arg("frame_time").none(),
            nb::arg("frame_data").none() = nb::none(), nb::arg("metadata").none() = nb::none())
        .def("_clamp_bounding_box", &clamp_bounding_box, nb::arg("frame_time").none(), nb::arg("bbox"));
}

} // namespace morvane_protocol::auto_annotation_task
