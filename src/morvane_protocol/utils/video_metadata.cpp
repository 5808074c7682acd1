// Probing of videos with ffprobe: the record of what a task needs to know about its video, read from
// ffprobe's JSON output through setters that validate every value.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_formats.hpp"
#include "morvane_protocol/utils/probe_stop.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.video_metadata";

// What the credential reads as where ffprobe's outputs are logged.

glue::ProcessRef g_module;

bool compare(nb::handle a, nb::handle b, int op) {
    int result = glue::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op));
    return result == 1;
}

// The result of a conversion that may fail: its value, or None for an ordinary error (cleared).
nb::object or_none(PyObject *obj) {
    if (obj)
        return nb::steal(obj);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Lenient conversions
// ---------------------------------------------------------------------------------------------

nb::object to_int(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyLong_Check(v))
        return or_none(PyNumber_Long(v));
    if (PyFloat_Check(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v)))
            return nb::none();
        return or_none(PyNumber_Long(v));
    }
    if (PyUnicode_Check(v))
        return or_none(PyLong_FromUnicodeObject(v, 10));
    return nb::none();
}

nb::object to_float(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v))
        return or_none(PyNumber_Float(v));
    if (PyUnicode_Check(v))
        return or_none(PyFloat_FromString(v));
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// VideoMetadata
// ---------------------------------------------------------------------------------------------

void warn(nb::handle self, const char *format, nb::handle value) {
    self.attr("_logger").attr("warning")(nb::str(format).attr("format")(value));
}

void metadata_init(nb::handle self, nb::handle logger) {
    self.attr("format_name") = "";
    self.attr("highest_resolution_stream_index") = 0;
    self.attr("width") = 0;
    self.attr("height") = 0;
    self.attr("duration_seconds") = 0.0;
    self.attr("_logger") = logger;
    self.attr("_expected_start_seconds") = nb::none();
    self.attr("_expected_end_seconds") = nb::none();
    self.attr("_expected_frames") = nb::none();
    // The format the input was probed as, when it was named (see get_video_metadata); ffmpeg reads it so too.
    self.attr("_input_format") = nb::none();
}

void set_format_name(nb::handle self, nb::handle value) {
    self.attr("format_name") = value;
}

// Stores _to_int(value) in `field` when it is at least `minimum`, otherwise warns.
void set_int_field(nb::handle self, const char *field, nb::handle value, long minimum, const char *warning) {
    nb::object converted = to_int(value);
    if (!converted.is_none() && compare(converted, nb::int_(minimum), Py_GE))
        self.attr(field) = converted;
    else
        warn(self, warning, value);
}

void set_highest_resolution_stream_index(nb::handle self, nb::handle value) {
    set_int_field(self, "highest_resolution_stream_index", value, 0, "Invalid stream index value: {}");
}

void set_width(nb::handle self, nb::handle value) {
    set_int_field(self, "width", value, 1, "Invalid width value: {}");
}

void set_height(nb::handle self, nb::handle value) {
    set_int_field(self, "height", value, 1, "Invalid height value: {}");
}

bool is_text(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

void set_duration_seconds(nb::handle self, nb::handle value) {
    if (is_text(value, "N/A")) {
        self.attr("duration_seconds") = -1.0;
        return;
    }
    nb::object converted = to_float(value);
    // A not-a-number fails the comparison and is rejected.
    if (!converted.is_none() && compare(converted, nb::float_(0.0), Py_GE))
        self.attr("duration_seconds") = converted;
    else
        warn(self, "Invalid duration value: {}", value);
}

nb::str metadata_str(nb::handle self) {
    nb::list parts;
    nb::dict fields = nb::borrow<nb::dict>(self.attr("__dict__"));
    for (auto [key, value] : fields) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) > 0 &&
            PyUnicode_ReadChar(key.ptr(), 0) == '_')
            continue;
        parts.append(nb::str("{}: {}").format(key, value));
    }
    return nb::borrow<nb::str>(nb::str("[{}]").format(nb::str("; ").attr("join")(parts)));
}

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
    return record;
}

// ---------------------------------------------------------------------------------------------
// The probe
// ---------------------------------------------------------------------------------------------

// The log form of one of ffprobe's outputs: its text (child_wait::output_text: a byte that is no part of a UTF-8
// character shows as an escape), cut at LOG_BUFFER_LIMIT characters.
nb::str format_ffprobe_output_log(nb::bytes output) {
    if (output.size() == 0)
        return nb::str("");
    nb::str text = utils::child_wait::output_text(std::string(output.c_str(), output.size()));
    nb::object limit = g_module.attr("LOG_BUFFER_LIMIT");
    if (compare(nb::int_(nb::len(text)), limit, Py_LE))
        return text;
    nb::object head = text[nb::slice(nb::none(), limit, nb::none())];
    return nb::borrow<nb::str>(head + nb::str("... (truncated, total {} bytes)").format(output.size()));
}

nb::bytes as_bytes(const std::string &data) {
    return nb::bytes(data.data(), data.size());
}

// The log form of one of ffprobe's outputs with every occurrence of the credential masked, so that
// nothing ffprobe echoes brings it into a log line. The bytes are masked, whatever is around the credential; the
// cut is made after, so that no part of the credential survives at its edge.
nb::str output_log(const std::string &raw, const std::string &credential) {
    if (credential.empty() || raw.find(credential) == std::string::npos)
        return format_ffprobe_output_log(as_bytes(raw));
    return format_ffprobe_output_log(
        as_bytes(utils::command_line::masked(raw, credential, utils::command_line::kMaskedCredential)));
}

// `value` (a parsed JSON value) with every occurrence of the credential in its texts, names included,
// masked; `changed` tells whether anything was.
nb::object masked_json(nb::handle value, nb::handle credential, bool &changed) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        int found = glue::check(PyUnicode_Contains(v, credential.ptr()));
        if (!found)
            return nb::borrow(value);
        changed = true;
        return glue::steal_or_raise(
            PyUnicode_Replace(v, credential.ptr(), nb::str(utils::command_line::kMaskedCredential).ptr(), -1));
    }
    if (PyList_Check(v)) {
        nb::list out;
        for (nb::handle element : nb::borrow<nb::list>(value))
            out.append(masked_json(element, credential, changed));
        return out;
    }
    if (PyDict_Check(v)) {
        nb::dict out;
        for (auto [key, element] : nb::borrow<nb::dict>(value))
            out[masked_json(key, credential, changed)] = masked_json(element, credential, changed);
        return out;
    }
    return nb::borrow(value);
}

// ffprobe's standard output as the reader gets it: every value read from it reaches log lines (the
// setters' warnings, the record's text form), so the credential that ffprobe may echo into them is
// masked in the parsed texts, as in the output's own log line. Without a credential in them the text
// is passed on unchanged.
nb::object masked_output(nb::str text, nb::str credential) {
    if (nb::len(credential) == 0)
        return text;
    nb::object json = glue::import("json");
    bool changed = false;
    nb::object masked = masked_json(json.attr("loads")(text), credential, changed);
    if (!changed)
        return text;
    return json.attr("dumps")(masked);
}

// How often a probe asks whether its task is stopping, and how long it collects output after a kill.
constexpr std::chrono::milliseconds kStopCheckSlice{250};
constexpr std::chrono::milliseconds kReadAfterKill{1000};

// ffprobe's argument list: the credential header (and the options that keep it on https) when there is a
// credential, the protocols it may use, frame times kept as the source has them (as ffmpeg will read them: a
// restart is no 33-bit wrap), the input, and what it reports of it, as JSON.
std::vector<std::string> probe_args(const std::string &input, const std::string &key, const std::string &whitelist,
                                    const char *format = nullptr) {
    std::vector<std::string> args{"ffprobe"};
    if (!key.empty())
        utils::command_line::append_credential_header(args, key);
    args.insert(args.end(), {"-protocol_whitelist", whitelist});
    if (format)
        args.insert(args.end(), {"-f", format});
    args.insert(args.end(), std::begin(utils::command_line::kKeepRestarts),
                std::end(utils::command_line::kKeepRestarts));
    args.insert(args.end(),
                {"-i", input, "-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries",
                 "stream=index,width,height,start_time,duration,nb_frames:stream_disposition=attached_pic:"
                 "stream_tags=DURATION:format=format_name,duration,start_time,nb_streams",
                 "-of", "json"});
    return args;
}

// What a probe's child left: its outputs, its exit status, and whether it was killed at the time-out.
struct ProbeEnd {
    utils::child_process::Output output;
    int returncode = 0;
    bool timed_out = false;
};

// Runs ffprobe with `args` until it ends, reading both of its pipes to their end together (neither can fill and
// stall the child); kills it at the time-out, when the task is stopping (raises RuntimeError then) or when a
// signal handler raises.
ProbeEnd run_probe(const std::vector<std::string> &args, nb::handle logger, nb::handle timeout) {
    const double seconds = nb::cast<double>(nb::float_(timeout));
    auto child = utils::child_wait::spawn(args, utils::child_process::Options{true, true});
    ProbeEnd end;
    bool pipes_done = false;
    auto step = [&](std::chrono::milliseconds slice) {
        const auto until = glue::Clock::now() + slice;
        if (!pipes_done && !(pipes_done = child->communicate_for(slice, end.output)))
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - glue::Clock::now());
        return child->wait_for(std::max(left, std::chrono::milliseconds(0))).has_value();
    };
    // After a kill, what the child wrote is still collected, for a short while only: a descendant of
    // the child (a wrapper that did not exec) may hold the pipes open for ever.
    auto finish_killed = [&] {
        child->kill();
        glue::ReleaseGil nogil;
        if (!pipes_done)
            pipes_done = child->communicate_for(kReadAfterKill, end.output);
        child->wait_for(kReadAfterKill);
    };
    const video_probe::StopCheck *stop_check = video_probe::current_stop_check;
    bool stopped = false;
    try {
        const auto deadline = glue::deadline_after(seconds);
        auto timed_step = [&](std::optional<glue::Clock::time_point> until) {
            auto left = until ? std::chrono::duration_cast<std::chrono::milliseconds>(*until - glue::Clock::now())
                              : kStopCheckSlice;
            return step(std::max(left, std::chrono::milliseconds(0)));
        };
        const glue::WaitEnd waited = glue::timed_wait(
            timed_step, deadline, [&] { return stop_check && (*stop_check)(); }, {kStopCheckSlice, std::nullopt});
        stopped = waited == glue::WaitEnd::stopped;
        if (stopped) {
            logger.attr("info")("Killing ffprobe process: the task is stopping");
            finish_killed();
        } else if (waited != glue::WaitEnd::ready) {
            end.timed_out = true;
            logger.attr("error")("Killing ffprobe process after %s sec timeout", timeout);
            finish_killed();
        }
    } catch (...) {
        // Interrupted (a signal handler raised): the probe ends with its child.
        finish_killed();
        throw;
    }
    if (stopped)
        glue::raise(PyExc_RuntimeError, "ffprobe was stopped: the task is stopping");
    // A child that could not be collected in time (stuck in the kernel) counts as killed.
    end.returncode = child->returncode().value_or(-SIGKILL);
    return end;
}

// Logs how the probe ended and what ffprobe wrote (the credential masked, the long list of formats that a
// credentialed input may have in its short form wherever ffprobe repeats it); returns its standard error in
// that short form.
std::string log_probe_end(nb::handle logger, const ProbeEnd &end, const std::string &key) {
    logger.attr("debug")(nb::str("ffprobe finished with return code {}").format(end.returncode));
    nb::str stdout_log = output_log(utils::input_formats::shortened(end.output.out), key);
    logger.attr("debug")(nb::str("ffprobe stdout: {}").format(stdout_log));
    std::string short_err = utils::input_formats::shortened(end.output.err);
    nb::str stderr_log = output_log(short_err, key);
    if (nb::len(stderr_log) > 0)
        logger.attr("warning")(nb::str("ffprobe stderr: {}").format(stderr_log));
    return short_err;
}

// The failure of a probe that ended with a status other than 0: the code, then the cause: the time-out, or what
// ffprobe said last (its credential masked), with the rule that refused the input named when the credential
// was sent, and the setting to change when the protocol whitelist refused it.
[[noreturn]] void raise_probe_failure(const ProbeEnd &end, const std::string &short_err, const std::string &key,
                                      const std::string &input, nb::handle timeout) {
    nb::str message(utils::command_line::failed_with_exit_code("ffprobe", end.returncode).c_str());
    const std::string err = utils::command_line::masked(short_err, key, utils::command_line::kMaskedCredential);
    std::string said = utils::command_line::last_error_line(err);
    if (!key.empty())
        said = utils::command_line::with_credential_refusal(
            std::move(said), err, utils::command_line::masked(input, key, utils::command_line::kMaskedCredential));
    said = utils::command_line::with_whitelist_advice(std::move(said), err);
    if (end.timed_out)
        message = nb::str("{} (timed out after {} seconds)").format(message, timeout);
    else if (!said.empty())
        message = nb::str("{} ({})").format(message, utils::child_wait::output_text(said));
    glue::raise(PyExc_RuntimeError, message);
}

// Logs the command line, runs the probe and logs how it ended; returns its end and its standard error's short
// form.
std::pair<ProbeEnd, std::string> probe_once(const std::vector<std::string> &args, nb::handle logger,
                                            nb::handle timeout, const std::string &key) {
    std::string line =
        "Starting subprocess: " + utils::command_line::shell_join(utils::command_line::redact_args(args));
    logger.attr("debug")(utils::child_wait::os_text(line));
    ProbeEnd end = run_probe(args, logger, timeout);
    std::string short_err = log_probe_end(logger, end, key);
    return {std::move(end), std::move(short_err)};
}

nb::object get_video_metadata(nb::str video_input, nb::handle logger, nb::str api_key,
                              nb::str ffmpeg_protocol_whitelist) {
    const std::string key = utils::child_wait::os_arg(api_key);
    const std::string input = utils::child_wait::os_arg(video_input);
    const std::string whitelist = utils::child_wait::os_arg(ffmpeg_protocol_whitelist);
    nb::object timeout = g_module.attr("FFPROBE_METADATA_TIMEOUT_SECONDS");
    auto [end, short_err] = probe_once(probe_args(input, key, whitelist), logger, timeout, key);
    // A still image that libavformat took for an image file pattern, which a credentialed input may not be:
    // probed again as the one image it is.
    const char *format = nullptr;
    if (end.returncode != 0 && !key.empty() &&
        utils::command_line::refused_format(short_err) ==
            std::optional<std::string>(utils::command_line::kImagePattern)) {
        format = utils::command_line::kSingleImage;
        std::tie(end, short_err) = probe_once(probe_args(input, key, whitelist, format), logger, timeout, key);
    }
    if (end.returncode != 0)
        raise_probe_failure(end, short_err, key, input, timeout);
    // ffprobe writes its texts as UTF-8; a byte that is none (an ffprobe that does not validate what it
    // quotes of the input) becomes U+FFFD, which keeps the JSON readable.
    nb::str text = nb::borrow<nb::str>(as_bytes(end.output.out).attr("decode")("utf-8", "replace"));
    nb::object record =
        g_module.attr("VideoMetadata").attr("from_ffprobe_output")(masked_output(text, api_key), logger);
    if (format)
        record.attr("_input_format") = format;
    return record;
}

// The types of the signatures: the logger that receives the probe's lines (the task's logger, an adapter),
// and the record.
#define LOGGER "logging.Logger | logging.LoggerAdapter[typing.Any]"
#define VIDEO_METADATA "morvane_protocol.utils.video_metadata.VideoMetadata"

void body(nb::module_ &m) {
    g_module.set(m);
    nb::object ffmpeg = glue::import("morvane_protocol.utils.ffmpeg");
    m.attr("DEFAULT_PROTOCOL_WHITELIST") = ffmpeg.attr("DEFAULT_PROTOCOL_WHITELIST");
    m.attr("redact_args") = ffmpeg.attr("redact_args");
    m.attr("FFPROBE_METADATA_TIMEOUT_SECONDS") = 60;
    m.attr("LOG_BUFFER_LIMIT") = 5120;

    // The declared types of a record's public fields, which the setters write.
    nb::dict fields;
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

    const std::string probe_signature =
        std::string("def get_video_metadata(video_input: str, logger: " LOGGER ", api_key: str = '', "
                    "ffmpeg_protocol_whitelist: str = '") +
        utils::command_line::kDefaultProtocolWhitelist + "') -> " VIDEO_METADATA;
    m.def("get_video_metadata", &get_video_metadata, nb::arg("video_input"), nb::arg("logger"),
          nb::arg("api_key") = "",
          nb::arg("ffmpeg_protocol_whitelist") = utils::command_line::kDefaultProtocolWhitelist,
          nb::sig(probe_signature.c_str()), "Probes a video with ffprobe and returns its VideoMetadata.");
    m.def("_format_ffprobe_output_log", &format_ffprobe_output_log, nb::arg("output"));
    m.def("_to_int", &to_int, nb::arg("value").none());
    m.def("_to_float", &to_float, nb::arg("value").none());
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace
} // namespace morvane_protocol
