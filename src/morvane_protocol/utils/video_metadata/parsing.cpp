// VideoMetadata.from_ffprobe_output: the record read from ffprobe's JSON: the stream with the most pixels (a
// cover picture is none), the format, and what the frames of the chosen stream should reach.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "morvane_protocol/utils/video_metadata/video_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace nb = nanobind;

namespace morvane_protocol::utils::video_metadata {

namespace {

[[noreturn]] void type_error(const char *message) {
    glue::raise(PyExc_TypeError, message);
}

// The elements of the `streams` member: an array of objects; an absent member, an empty text or an
// empty object means no streams.
nb::list stream_entries(nb::handle data) {
    nb::object streams = nb::borrow(PyDict_GetItemString(data.ptr(), "streams"));
    nb::list entries;
    if (!streams.is_valid())
        return entries;
    if (PyList_Check(streams.ptr())) {
        for (nb::handle entry : nb::borrow<nb::list>(streams))
            entries.append(entry);
        return entries;
    }
    if ((PyUnicode_Check(streams.ptr()) || PyDict_Check(streams.ptr())) && nb::len(streams) == 0)
        return entries;
    type_error("ffprobe output: 'streams' must be an array of objects");
}

nb::object member(nb::handle object, const char *name, nb::handle fallback) {
    PyObject *value = PyDict_GetItemString(object.ptr(), name);
    return value ? nb::borrow(value) : nb::borrow(fallback);
}

// A time in seconds as ffprobe reports it (a decimal text), or std::nullopt when it is absent, "N/A" or
// not a finite number.
std::optional<double> seconds_of(nb::handle object, const char *name) {
    PyObject *value = PyDict_GetItemString(object.ptr(), name);
    if (!value)
        return std::nullopt;
    nb::object converted = to_float(value);
    if (converted.is_none())
        return std::nullopt;
    double seconds = nb::cast<double>(converted);
    return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

// The duration that Matroska and WebM keep in a stream's tags ("DURATION": "H:MM:SS.fraction"), in
// seconds, or std::nullopt.
std::optional<double> tagged_duration(nb::handle entry) {
    PyObject *tags = PyDict_GetItemString(entry.ptr(), "tags");
    if (!tags || !PyDict_Check(tags))
        return std::nullopt;
    PyObject *value = PyDict_GetItemString(tags, "DURATION");
    if (!value || !PyUnicode_Check(value))
        return std::nullopt;
    const char *text = PyUnicode_AsUTF8(value);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    unsigned hours = 0, minutes = 0;
    double seconds = 0.0;
    int used = 0;
    if (std::sscanf(text, "%u:%u:%lf%n", &hours, &minutes, &seconds, &used) != 3 || text[used] != '\0' ||
        minutes >= 60 || !(seconds >= 0.0 && seconds < 60.0))
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Whether a stream entry is a picture attached to the file (a cover), not a video.
bool is_attached_picture(nb::handle entry) {
    PyObject *disposition = PyDict_GetItemString(entry.ptr(), "disposition");
    if (!disposition || !PyDict_Check(disposition))
        return false;
    PyObject *flag = PyDict_GetItemString(disposition, "attached_pic");
    if (!flag)
        return false;
    nb::object value = to_int(flag);
    return !value.is_none() && nb::cast<long long>(value) != 0;
}

// The end of a span that starts at `start` and is described by `duration`, which may be a length or, as
// some muxers write it, the end time itself: the earlier of the two readings (a duration at or before
// the start can only be a length). Frames missing against that end are missing whichever it was.
double end_of_ambiguous(double start, double duration) {
    return duration > start ? std::min(duration, start + duration) : start + duration;
}

// What the frames of the chosen stream (`chosen`, an entry of the output's streams) should reach, in the
// source's own time, from what belongs to that stream alone: its own duration (a length from its start);
// else the duration tag that Matroska and WebM keep per stream; else the container's duration, only when
// the container holds no other stream (a longer sound track would lengthen it). The tag and the
// container's duration are read as end_of_ambiguous: ffmpeg's Matroska muxer writes both as the stream's
// last time, which is not its length when the stream starts late. Also its number of frames when the
// container tells it. Nothing is expected of a live stream.
void set_expectations(nb::handle record, nb::handle chosen, nb::handle fmt) {
    if (!(nb::cast<double>(nb::float_(record.attr("duration_seconds"))) >= 0.0))
        return;
    std::optional<double> start = seconds_of(chosen, "start_time");
    if (!start)
        start = seconds_of(fmt, "start_time");
    const double from = start.value_or(0.0);
    std::optional<double> end;
    if (std::optional<double> own = seconds_of(chosen, "duration"); own && *own > 0.0)
        end = from + *own;
    else if (std::optional<double> tagged = tagged_duration(chosen); tagged && *tagged > 0.0)
        end = end_of_ambiguous(from, *tagged);
    else if (std::optional<double> whole = seconds_of(fmt, "duration"); whole && *whole > 0.0) {
        nb::object streams = to_int(member(fmt, "nb_streams", nb::none()));
        if (!streams.is_none() && nb::cast<long long>(streams) == 1)
            end = end_of_ambiguous(from, *whole);
    }
    if (end) {
        record.attr("_expected_start_seconds") = from;
        record.attr("_expected_end_seconds") = *end;
    }
    nb::object frames = to_int(member(chosen, "nb_frames", nb::none()));
    if (!frames.is_none() && compare(frames, nb::int_(0), Py_GT))
        record.attr("_expected_frames") = frames;
}

} // namespace

nb::object from_ffprobe_output(nb::handle output, nb::handle logger) {
    nb::object record = g_module.attr("VideoMetadata")(logger);
    nb::object data = glue::import("json").attr("loads")(output);
    if (!PyDict_Check(data.ptr()))
        type_error("ffprobe output must be a JSON object");
    nb::object zero = nb::int_(0);
    nb::object best; // resolution of the chosen stream
    nb::object chosen;
    for (nb::handle entry : stream_entries(data)) {
        if (!PyDict_Check(entry.ptr()))
            type_error("ffprobe output: each stream must be an object");
        // A cover picture is no video, whatever its size.
        if (is_attached_picture(entry))
            continue;
        nb::object width_raw = member(entry, "width", zero);
        nb::object height_raw = member(entry, "height", zero);
        nb::object width = to_int(width_raw);
        nb::object height = to_int(height_raw);
        if (width.is_none())
            width = zero;
        if (height.is_none())
            height = zero;
        if (compare(width, zero, Py_LE) || compare(height, zero, Py_LE)) {
            logger.attr("warning")(
                nb::str("Invalid width and/or height values: {}, {}").format(width_raw, height_raw));
            continue;
        }
        nb::object resolution = glue::steal_or_raise(PyNumber_Multiply(width.ptr(), height.ptr()));
        if (!best.is_valid() || compare(resolution, best, Py_GT)) {
            best = resolution;
            chosen = nb::borrow(entry);
            record.attr("set_highest_resolution_stream_index")(member(entry, "index", zero));
            record.attr("set_width")(width);
            record.attr("set_height")(height);
        }
    }
    nb::object fmt = member(data, "format", nb::dict());
    if (!PyDict_Check(fmt.ptr()))
        type_error("ffprobe output: 'format' must be an object");
    nb::object format_name = member(fmt, "format_name", nb::str(""));
    record.attr("set_format_name")(format_name);
    // A source without a duration (a live stream, a raw stream) is nothing to warn about: the record keeps 0.0. A
    // duration that ffprobe did report but that is no valid one is.
    nb::object duration_value = member(fmt, "duration", nb::none());
    if (!duration_value.is_none())
        record.attr("set_duration_seconds")(duration_value);
    else if (is_text(format_name, "dash"))
        record.attr("set_duration_seconds")(nb::str("N/A"));
    if (chosen.is_valid())
        set_expectations(record, chosen, fmt);
    nb::object stream_count = to_int(member(fmt, "nb_streams", nb::none()));
    if (!stream_count.is_none() && compare(stream_count, zero, Py_GT))
        record.attr("_stream_count") = stream_count;
    nb::object size = to_int(member(fmt, "size", nb::none()));
    if (!size.is_none() && compare(size, zero, Py_GT))
        record.attr("_size_bytes") = size;
    return record;
}

} // namespace morvane_protocol::utils::video_metadata
