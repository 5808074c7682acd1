// The concept filter module (morvane_protocol.utils.auto_annotation_task.concept_filter): the message
// classes and field numbers read at load, and the bindings. concept_filter.hpp lists the other files.
#include "concept_filter.hpp"

#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <vector>

namespace utils::auto_annotation_task::concept_filter {

glue::ProcessRef g_module;
glue::ProcessRef g_time_of_day;

long g_tag = 0;
long g_bounding_box = 0;
long g_annotation_success = 0;
std::uint64_t g_supported = 0;
const pf::Filter *g_engine = nullptr;

namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.concept_filter";

using auto_annotation_task::timedelta_from_seconds;

const geo::PreparedPolygon *optional_polygon(nb::handle polygon) {
    if (polygon.is_none())
        return nullptr;
    return &nb::cast<const geo::PreparedPolygon &>(polygon);
}

// The types of the signatures: the platform's messages, and the polygon of a config.
#define RESOURCES "morvane_grpc.grpc.api.resources_pb2."
#define TIME_OF_DAY "morvane_grpc.grpc.api.utils.time_pb2.TimeOfDay"
#define POLYGON "morvane_protocol.utils.auto_annotation_task.concept_filter._PreparedPolygon"

void bind_types(nb::module_ &m) {
    if (glue::reattach_bound_type<ConceptFilter>(m, "ConceptFilter")) {
        glue::reattach_bound_type<geo::PreparedPolygon>(m, "_PreparedPolygon");
        glue::reattach_bound_type<ConceptFilterConfig>(m, "ConceptFilterConfig");
        return;
    }

    nb::class_<geo::PreparedPolygon>(m, "_PreparedPolygon", "A polygon prepared for intersection tests.")
        .def("__repr__", [](const geo::PreparedPolygon &p) { return "<_PreparedPolygon " + p.wkt() + ">"; })
        .def_prop_ro("wkt", &geo::PreparedPolygon::wkt, nb::sig("def wkt(self) -> str"),
                     "The polygon as well-known text.");

    nb::class_<ConceptFilterConfig>(m, "ConceptFilterConfig", "One task concept, prepared for filtering.")
        .def(nb::init<nb::handle>(), nb::arg("task_concept"),
             nb::sig("def __init__(self, task_concept: " RESOURCES "TaskConcept) -> None"))
        .def_prop_ro(
            "task_concept", [](ConceptFilterConfig &c) { return c.task_concept; },
            nb::sig("def task_concept(self) -> " RESOURCES "TaskConcept"))
        .def_prop_ro(
            "polygon", [](ConceptFilterConfig &c) { return c.polygon; },
            nb::sig("def polygon(self) -> " POLYGON " | None"));

    // The default data type of `filter` is the message library's TAG, a number known once it is loaded.
    const std::string filter_signature =
        "def filter(self, data: " RESOURCES "Data, data_type: int = " + std::to_string(g_tag) +
        ", parent_region: " RESOURCES "Region | None = None) -> bool";

    nb::class_<ConceptFilter>(m, "ConceptFilter", "Keeps the predictions that pass a task's concept settings.")
        .def("__init__", &filter_init, nb::arg("task_concepts"), nb::arg("logger").none() = nb::none(),
             nb::sig("def __init__(self, task_concepts: collections.abc.Iterable[" RESOURCES "TaskConcept], "
                     "logger: logging.Logger | logging.LoggerAdapter[typing.Any] | None = None) -> None"))
        .def_prop_ro("_all_configs", [](ConceptFilter &f) { return f.all_configs; })
        .def_prop_ro("_active_configs", [](ConceptFilter &f) { return f.snapshot()->configs; })
        .def("is_active", &ConceptFilter::is_active, nb::sig("def is_active(self) -> bool"),
             "Returns True if there are any concepts that currently pass the filter based on time_of_day_range.")
        .def(
            "is_empty", [](ConceptFilter &f) { return PyDict_GET_SIZE(f.all_configs.ptr()) == 0; },
            nb::sig("def is_empty(self) -> bool"), "True when the filter holds no concept at all.")
        .def(
            "filter",
            [](ConceptFilter &f, nb::handle data, std::uint64_t data_type, nb::handle parent_region) {
                if (parent_region.is_none())
                    return f.filter(data.ptr(), data_type, nullptr);
                pf::Box box = box_of(parent_region.ptr());
                return f.filter(data.ptr(), data_type, &box);
            },
            nb::arg("data"), nb::arg("data_type") = static_cast<std::uint64_t>(g_tag),
            nb::arg("parent_region").none() = nb::none(), nb::sig(filter_signature.c_str()),
            "Modifies data to only include concepts that pass the filter.\n\n"
            "Returns:\n    bool: True if any concepts passed the filter, False otherwise.")
        .def_static("_filter_concept", &filter_concept_message, nb::arg("filter_config").none(),
                    nb::arg("concept"), nb::arg("data_type"), nb::arg("parent_region").none(),
                    "Returns if the concept passes the filter and updates the value if it does.")
        .def(
            "_filter_region", [](ConceptFilter &f, nb::handle region) { return f.filter_region(region.ptr()); },
            nb::arg("region"), "Returns if the region passes the filter and updates its data if it does.")
        .def("refresh_active_configs", &ConceptFilter::refresh_active_configs,
             nb::sig("def refresh_active_configs(self) -> None"),
             "Recomputes which concepts are active at the current UTC time of day.")
        .def(
            "time_until_active", [](ConceptFilter &f) { return f.next_activation().first; },
            nb::sig("def time_until_active(self) -> datetime.timedelta | None"),
            "Time until the soonest time-of-day window opens (zero when one is open), or None without concepts.")
        .def(
            "next_active_time_of_day", [](ConceptFilter &f) { return f.next_activation().second; },
            nb::sig("def next_active_time_of_day(self) -> " TIME_OF_DAY " | None"),
            "Start of the time-of-day window that opens soonest, or None without concepts.")
        .def("_next_activation", [](ConceptFilter &f) {
            auto [wait, start] = f.next_activation();
            return nb::make_tuple(wait, start);
        });
}

// By field number of a message class: the wire types under which it reads each of its fields.
std::vector<std::uint8_t> known_field_wires(nb::handle message_class) {
    nb::object descriptor = message_class.attr("DESCRIPTOR");
    nb::object fd = descriptor.attr("fields")[0].attr("__class__");
    std::vector<std::uint8_t> wires;
    for (nb::handle field : descriptor.attr("fields")) {
        auto number = nb::cast<std::uint32_t>(field.attr("number"));
        int type = nb::cast<int>(field.attr("type"));
        bool repeated = nb::hasattr(field, "is_repeated")
                            ? glue::truthy(field.attr("is_repeated"))
                            : nb::cast<int>(field.attr("label")) == nb::cast<int>(fd.attr("LABEL_REPEATED"));
        int wire;
        if (type == nb::cast<int>(fd.attr("TYPE_DOUBLE")) || type == nb::cast<int>(fd.attr("TYPE_FIXED64")) ||
            type == nb::cast<int>(fd.attr("TYPE_SFIXED64")))
            wire = pf::kFixed64;
        else if (type == nb::cast<int>(fd.attr("TYPE_FLOAT")) || type == nb::cast<int>(fd.attr("TYPE_FIXED32")) ||
                 type == nb::cast<int>(fd.attr("TYPE_SFIXED32")))
            wire = pf::kFixed32;
        else if (type == nb::cast<int>(fd.attr("TYPE_STRING")) || type == nb::cast<int>(fd.attr("TYPE_BYTES")) ||
                 type == nb::cast<int>(fd.attr("TYPE_MESSAGE")))
            wire = pf::kLen;
        else if (type == nb::cast<int>(fd.attr("TYPE_GROUP")))
            wire = pf::kStartGroup;
        else
            wire = pf::kVarint;
        std::uint8_t bits = static_cast<std::uint8_t>(1u << wire);
        if (repeated && wire != pf::kLen && wire != pf::kStartGroup)
            bits |= 1u << pf::kLen; // packed
        if (number >= wires.size())
            wires.resize(number + 1, 0);
        wires[number] = bits;
    }
    return wires;
}

void body(nb::module_ &m) {
    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object status_code = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    nb::object time_pb2 = glue::import("morvane_grpc.grpc.api.utils.time_pb2");
    g_tag = nb::cast<long>(resources.attr("TAG"));
    g_bounding_box = nb::cast<long>(resources.attr("BOUNDING_BOX"));
    g_annotation_success = nb::cast<long>(status_code.attr("ANNOTATION_SUCCESS"));
    g_supported = static_cast<std::uint64_t>(g_tag | g_bounding_box);
    if (!g_engine) {
        auto number = [](nb::handle message_class, const char *field) {
            return nb::cast<std::uint32_t>(
                message_class.attr("DESCRIPTOR").attr("fields_by_name")[field].attr("number"));
        };
        nb::object structs = glue::import("google.protobuf.struct_pb2");
        pf::FieldNumbers f{};
        f.data_concepts = number(resources.attr("Data"), "concepts");
        f.data_regions = number(resources.attr("Data"), "regions");
        f.concept_id = number(resources.attr("Concept"), "id");
        f.concept_value = number(resources.attr("Concept"), "value");
        f.concept_metadata = number(resources.attr("Concept"), "metadata");
        f.region_region_info = number(resources.attr("Region"), "region_info");
        f.region_data = number(resources.attr("Region"), "data");
        f.region_info_bounding_box = number(resources.attr("RegionInfo"), "bounding_box");
        f.box_left_col = number(resources.attr("BoundingBox"), "left_col");
        f.box_top_row = number(resources.attr("BoundingBox"), "top_row");
        f.box_right_col = number(resources.attr("BoundingBox"), "right_col");
        f.box_bottom_row = number(resources.attr("BoundingBox"), "bottom_row");
        f.struct_fields = number(structs.attr("Struct"), "fields");
        f.value_number_value = number(structs.attr("Value"), "number_value");
        f.data_field_wires = known_field_wires(resources.attr("Data"));
        g_engine = new pf::Filter(f, static_cast<std::uint64_t>(g_bounding_box));
    }
    g_time_of_day.set(time_pb2.attr("TimeOfDay"));
    g_module.set(m);

    m.attr("SUPPORTED_ANNOTATION_DATA_TYPES") = g_tag | g_bounding_box;
    bind_types(m);

    m.def(
        "_in_range", [](double value, nb::handle t) { return pf::in_range(value, threshold_of(t)); },
        nb::arg("value"), nb::arg("threshold"));
    m.def(
        "_is_above", [](double value, nb::handle t) { return pf::is_above(value, threshold_of(t)); },
        nb::arg("value"), nb::arg("threshold"));
    m.def(
        "_is_below", [](double value, nb::handle t) { return pf::is_below(value, threshold_of(t)); },
        nb::arg("value"), nb::arg("threshold"));
    m.def(
        "_is_region_in_polygon",
        [](nb::handle region, nb::handle polygon) {
            const geo::PreparedPolygon *prepared = optional_polygon(polygon);
            if (!prepared)
                return true;
            if (region.is_none())
                return false;
            pf::Box box = box_of(region.ptr());
            bool inside = native([&] { return pf::region_in_polygon(&box, prepared); });
            pf::take_non_finite_boxes(); // no filter here to report it
            return inside;
        },
        nb::arg("region").none(), nb::arg("polygon").none());

    m.def(
        "_time_of_day_to_seconds", [](nb::handle t) { return tod::to_seconds(tod_of(t)); }, nb::arg("tod"));
    m.def(
        "_now_tod", [] { return make_tod(tod::now_utc()); }, "The current time of day in UTC.");
    m.def(
        "_is_time_of_day_range_active_at",
        [](nb::handle range, nb::handle at) {
            if (range.is_none())
                return true;
            tod::Range r = range_of(range);
            return tod::is_active_at(&r, tod_of(at));
        },
        nb::arg("time_of_day_range").none(), nb::arg("at"));
    m.def(
        "_time_until_time_of_day_range_active",
        [](nb::handle range, nb::handle now) {
            if (range.is_none())
                return timedelta_from_seconds(0.0);
            tod::Range r = range_of(range);
            return timedelta_from_seconds(tod::seconds_until_active(&r, tod_of(now)));
        },
        nb::arg("time_of_day_range").none(), nb::arg("now"));
    m.def(
        "_time_of_day_from_seconds",
        [](double seconds) { return make_tod(native([&] { return tod::from_seconds(seconds); })); },
        nb::arg("seconds"));

    bind_refresher(m);
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

} // namespace utils::auto_annotation_task::concept_filter
