// get_video_metadata: ffprobe run on an input until it ends, its time-out or its task's stop, what it wrote
// logged with the credential masked, and its failure told with the cause ffprobe gave.
#include "glue/errors.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_formats.hpp"
#include "morvane_protocol/utils/probe_stop.hpp"
#include "morvane_protocol/utils/video_metadata/video_metadata.hpp"

#include <algorithm>
#include <csignal>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::utils::video_metadata {

namespace {

// How often a probe asks whether its task is stopping, and how long it collects output after a kill.
constexpr std::chrono::milliseconds kStopCheckSlice{250};
constexpr std::chrono::milliseconds kReadAfterKill{1000};

// ffprobe's argument list: the credential header (and the options that keep it on https) when there is a
// credential, the protocols it may use, frame times kept as the source has them (as ffmpeg will read them: a
// restart is no 33-bit wrap), the input, and what it reports of it, as JSON (the size in bytes, where the input
// tells it: a file, or a body whose server announced its length).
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
                 "stream_tags=DURATION:format=format_name,duration,start_time,nb_streams,size",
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

} // namespace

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

} // namespace morvane_protocol::utils::video_metadata
