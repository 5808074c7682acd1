// The module morvane_protocol.utils.video_metadata: probing videos with ffprobe, and the record of what a task
// needs to know about its video, read from ffprobe's JSON output through setters that validate every value.
//
// Where things are (utils/video_metadata/):
//   module.cpp     the module body: its constants and the bindings of VideoMetadata and get_video_metadata
//   record.cpp     VideoMetadata, the record: its fields, its setters and their lenient conversions
//   parsing.cpp    VideoMetadata.from_ffprobe_output: the stream chosen, the format, what its frames should reach
//   masking.cpp    ffprobe's outputs with the credential masked, for log lines and for the reader
//   probe.cpp      get_video_metadata: the ffprobe child, its time-out and stop, its failure
#pragma once

#include "glue/glue.hpp"
#include "glue/modules.hpp"

#include <string>

namespace morvane_protocol::utils::video_metadata {

// The module object of the latest load; its names are read at use time.
extern glue::ProcessRef g_module;

// record.cpp
// `a op b` as Python compares (op: Py_LT, Py_GE, ...).
bool compare(nanobind::handle a, nanobind::handle b, int op);
// int(value) for a number or a decimal text, None for anything else or what does not convert.
nanobind::object to_int(nanobind::handle value);
// float(value) for a number or a text, None for anything else or what does not convert.
nanobind::object to_float(nanobind::handle value);
bool is_text(nanobind::handle value, const char *text);
void metadata_init(nanobind::handle self, nanobind::handle logger);
void set_format_name(nanobind::handle self, nanobind::handle value);
void set_highest_resolution_stream_index(nanobind::handle self, nanobind::handle value);
void set_width(nanobind::handle self, nanobind::handle value);
void set_height(nanobind::handle self, nanobind::handle value);
void set_duration_seconds(nanobind::handle self, nanobind::handle value);
nanobind::str metadata_str(nanobind::handle self);

// parsing.cpp
// A VideoMetadata made from the JSON text that ffprobe printed.
nanobind::object from_ffprobe_output(nanobind::handle output, nanobind::handle logger);

// masking.cpp
nanobind::bytes as_bytes(const std::string &data);
// The log form of one of ffprobe's outputs, cut at the module's LOG_BUFFER_LIMIT characters.
nanobind::str format_ffprobe_output_log(nanobind::bytes output);
// The same with every occurrence of the credential masked first.
nanobind::str output_log(const std::string &raw, const std::string &credential);
// ffprobe's standard output with the credential masked in every text of its JSON.
nanobind::object masked_output(nanobind::str text, nanobind::str credential);

// probe.cpp
nanobind::object get_video_metadata(nanobind::str video_input, nanobind::handle logger, nanobind::str api_key,
                                    nanobind::str ffmpeg_protocol_whitelist);

} // namespace morvane_protocol::utils::video_metadata
