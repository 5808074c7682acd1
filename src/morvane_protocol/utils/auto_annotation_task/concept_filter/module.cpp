// The concept filter module (morvane_protocol.utils.auto_annotation_task.concept_filter): the message
// classes, field numbers and field types read at load, and the bindings. concept_filter.hpp lists the other files.
#include "concept_filter.hpp"

#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"
#include "morvane_protocol/utils/wire_descriptors.hpp"

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {
namespace geo = utils::auto_annotation_task::geometry;
namespace tod = utils::auto_annotation_task::time_of_day;
namespace pf = utils::auto_annotation_task::prediction_filter;

// g_module is set in body. current_tod calls its `_now_tod`, so a Python-level replacement of that
// function is honoured.
glue::ProcessRef g_module;
glue::ProcessRef g_time_of_day;

// Enum values and the success code read from the message library in body; they stay zero until the
// module has loaded.
long g_tag = 0;
long g_bounding_box = 0;
long g_annotation_success = 0;
// Bit mask of TAG | BOUNDING_BOX; filter_init rejects any other bit in a concept's data types.
std::uint64_t g_supported = 0;
// Built once, on the first load, and never freed; a later run of body reuses it.
const pf::Filter *g_engine = nullptr;

namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.concept_filter";

using auto_annotation_task::timedelta_from_seconds;

// None means no polygon; any other value must be a bound _PreparedPolygon, or the cast throws.
const geo::PreparedPolygon *optional_polygon(nb::handle polygon) {
    if (polygon.is_none())
        return nullptr;
    return &nb::cast<const geo::PreparedPolygon &>(polygon);
}

// The types of the signatures: the platform's messages, and the polygon of a config.
#define RESOURCES "morvane_grpc.grpc.api.resources_pb2."
#define TIME_OF_DAY "morvane_grpc.grpc.api.utils.time_pb2.TimeOfDay"
#define POLYGON "morvane_protocol.utils.auto_annotation_task.concept_filter._PreparedPolygon"

// When ConceptFilter is already bound in this process, the three existing types are reattached to
// `m` and nothing is defined again.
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

    // `data_type` defaults to g_tag, so this must run after body has read g_tag; the signature
    // text embeds the same number.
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
                // The parent's box is read before the call and lives on this stack frame, so the
                // pointer passed to filter is valid only for that call.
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
            // Returns the wait and the start message as one Python tuple.
            auto [wait, start] = f.next_activation();
            return nb::make_tuple(wait, start);
        });
}

// Order matters here. The enum values are read before bind_types, because the filter signature and
// its default use g_tag. g_module and g_time_of_day are set before any binding can run current_tod
// or make_tod.
void body(nb::module_ &m) {
    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object status_code = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    nb::object time_pb2 = glue::import("morvane_grpc.grpc.api.utils.time_pb2");
    g_tag = nb::cast<long>(resources.attr("TAG"));
    g_bounding_box = nb::cast<long>(resources.attr("BOUNDING_BOX"));
    g_annotation_success = nb::cast<long>(status_code.attr("ANNOTATION_SUCCESS"));
    // OR of the two enum values; the same mask is exported below as
    // SUPPORTED_ANNOTATION_DATA_TYPES.
    g_supported = static_cast<std::uint64_t>(g_tag | g_bounding_box);
    // The field table is checked and the engine is built only on the first load.
    if (!g_engine) {
        // Every field that the native pass reads or writes, with its declared type: a library that declares
        // one of them otherwise is refused here, before any message is read.
        namespace wd = utils::wire_descriptors;
        using wd::Kind;
        nb::object data = resources.attr("Data"), concept_class = resources.attr("Concept");
        nb::object region = resources.attr("Region"), box = resources.attr("BoundingBox");
        nb::object structs = glue::import("google.protobuf.struct_pb2");
        // Value-initialised, so every field number starts at zero before being filled in.
        pf::FieldNumbers f{};
        // number_of looks up the named field and checks that its declared kind matches; a mismatch
        // stops the load here.
        f.data_concepts = wd::number_of(data, "concepts", Kind::kMessage);
        f.data_regions = wd::number_of(data, "regions", Kind::kMessage);
        // The configurations are keyed by the task concepts' ids as texts.
        f.concept_id = wd::number_of(concept_class, "id", Kind::kString);
        // Fields read as real numbers use wd::real instead of a kind.
        f.concept_value = wd::real(concept_class, "value");
        f.concept_metadata = wd::number_of(concept_class, "metadata", Kind::kMessage);
        f.region_region_info = wd::number_of(region, "region_info", Kind::kMessage);
        f.region_data = wd::number_of(region, "data", Kind::kMessage);
        f.region_info_bounding_box = wd::number_of(resources.attr("RegionInfo"), "bounding_box", Kind::kMessage);
        f.box_left_col = wd::real(box, "left_col");
        f.box_top_row = wd::real(box, "top_row");
        f.box_right_col = wd::real(box, "right_col");
        f.box_bottom_row = wd::real(box, "bottom_row");
        f.struct_fields = wd::number_of(structs.attr("Struct"), "fields", Kind::kMessage);
        f.value_number_value = wd::real(structs.attr("Value"), "number_value");
        // The full set of Data's known fields is also passed to the engine.
        f.data_fields = wd::known_fields(data);
        g_engine = new pf::Filter(f, static_cast<std::uint64_t>(g_bounding_box));
    }
    // The TimeOfDay class that make_tod calls to build messages.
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
    // A None polygon places no restriction, so any region passes, even a missing one. With a
    // polygon, a None region fails.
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
    // A None range means no time restriction, so it counts as always active.
    m.def(
        "_is_time_of_day_range_active_at",
        [](nb::handle range, nb::handle at) {
            if (range.is_none())
                return true;
            tod::Range r = range_of(range);
            return tod::is_active_at(&r, tod_of(at));
        },
        nb::arg("time_of_day_range").none(), nb::arg("at"));
    // A None range is already active, so the wait is zero.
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

    // Adds ConceptFilterRefresher to the same module.
    bind_refresher(m);
}

// Registers body to run when the module is loaded under kModuleName.
glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter
