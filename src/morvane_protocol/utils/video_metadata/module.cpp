// The module body of morvane_protocol.utils.video_metadata: its constants and the bindings of VideoMetadata and
// get_video_metadata.
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/video_metadata/video_metadata.hpp"

#include <string>

namespace nb = nanobind;

namespace morvane_protocol::utils::video_metadata {

// Holds the module once body has stored it; format_ffprobe_output_log reads LOG_BUFFER_LIMIT
// through it on each call, so changing that module attribute changes where log text is cut.
glue::ProcessRef g_module;

namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.video_metadata";

// The types of the signatures: the logger that receives the probe's lines (the task's logger, an adapter),
// and the record.
#define LOGGER "logging.Logger | logging.LoggerAdapter[typing.Any]"
#define VIDEO_METADATA "morvane_protocol.utils.video_metadata.VideoMetadata"

// Fills the module in order: stores the reference, sets the constants, binds the VideoMetadata
// class, then binds the module-level functions.
void body(nb::module_ &m) {
    // Stored before anything else, so code outside body, such as the log formatting, can read this
    // module's attributes.
    g_module.set(m);
    nb::object ffmpeg = glue::import("morvane_protocol.utils.ffmpeg");
    // The whitelist and redact_args are the same objects as in morvane_protocol.utils.ffmpeg,
    // exposed again under this module's names.
    m.attr("DEFAULT_PROTOCOL_WHITELIST") = ffmpeg.attr("DEFAULT_PROTOCOL_WHITELIST");
    m.attr("redact_args") = ffmpeg.attr("redact_args");
    m.attr("FFPROBE_METADATA_TIMEOUT_SECONDS") = 60;
    // Counted in characters of decoded text, and a text of exactly this length is kept whole
    // because the comparison is less-or-equal; a 6000-character text becomes its first 5120
    // characters plus a note giving the total byte count.
    m.attr("LOG_BUFFER_LIMIT") = 5120;

    // The declared types of a record's public fields, which the setters write.
    nb::dict fields;
    // This dict becomes the class's __annotations__, so Python sees these declared types even
    // though the fields are written by C++ setters.
    fields["format_name"] = "str";
    fields["highest_resolution_stream_index"] = "int";
    fields["width"] = "int";
    fields["height"] = "int";
    fields["duration_seconds"] = "float";
    // A setter takes a value as ffprobe's JSON holds it: any value, which it converts or refuses.
    glue::PyClass(m, "VideoMetadata", {}, "What ffprobe found out about a video: format, size, duration, stream.")
        .def("__init__", &metadata_init, nb::arg("logger"),
             nb::sig("def __init__(self, logger: " LOGGER ") -> None"))
        .def("set_format_name", &set_format_name, nb::arg("value").none(),
             nb::sig("def set_format_name(self, value: object) -> None"), "Sets the container format's name.")
        .def("set_highest_resolution_stream_index", &set_highest_resolution_stream_index, nb::arg("value").none(),
             nb::sig("def set_highest_resolution_stream_index(self, value: object) -> None"),
             "Sets the index of the video stream with the most pixels.")
        .def("set_width", &set_width, nb::arg("value").none(),
             nb::sig("def set_width(self, value: object) -> None"), "Sets the width in pixels.")
        .def("set_height", &set_height, nb::arg("value").none(),
             nb::sig("def set_height(self, value: object) -> None"), "Sets the height in pixels.")
        .def("set_duration_seconds", &set_duration_seconds, nb::arg("value").none(),
             nb::sig("def set_duration_seconds(self, value: object) -> None"),
             "Sets the duration in seconds (\"N/A\" for a live stream, kept as -1.0).")
        .def_static("from_ffprobe_output", &from_ffprobe_output, nb::arg("output"), nb::arg("logger"),
                    nb::sig("def from_ffprobe_output(output: str, logger: " LOGGER ") -> " VIDEO_METADATA),
                    "Makes a VideoMetadata from the JSON text that ffprobe printed.")
        .def("__str__", &metadata_str, nb::sig("def __str__(self) -> str"))
        .attr("__annotations__", fields)
        .finish();

    // Built at run time because the shown default is joined from kDefaultProtocolWhitelist, the
    // same constant bound as the real default below, so the two cannot differ.
    const std::string probe_signature =
        std::string("def get_video_metadata(video_input: str, logger: " LOGGER ", api_key: str = '', "
                    "ffmpeg_protocol_whitelist: str = '") +
        utils::command_line::kDefaultProtocolWhitelist + "') -> " VIDEO_METADATA;
    // With defaults for api_key and the whitelist, a caller may pass only the input and the
    // logger.
    m.def("get_video_metadata", &get_video_metadata, nb::arg("video_input"), nb::arg("logger"),
          nb::arg("api_key") = "",
          nb::arg("ffmpeg_protocol_whitelist") = utils::command_line::kDefaultProtocolWhitelist,
          nb::sig(probe_signature.c_str()), "Probes a video with ffprobe and returns its VideoMetadata.");
    // The leading underscore keeps these helpers out of the public names while still reachable
    // from Python.
    m.def("_format_ffprobe_output_log", &format_ffprobe_output_log, nb::arg("output"));
    // The .none() lets None reach to_int and to_float rather than being refused by nanobind before
    // the call.
    m.def("_to_int", &to_int, nb::arg("value").none());
    m.def("_to_float", &to_float, nb::arg("value").none());
}

// Ties body to kModuleName so that it runs to build this module.
glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

} // namespace morvane_protocol::utils::video_metadata
