// The task thread: activation wait, the frame loop with one model call per frame, the notices and
// the decision whether the task completed or failed.
#include "glue/checks.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_source.hpp"
#include "morvane_protocol/utils/thread_pool_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {
namespace child_process = utils::child_process;
namespace child_wait = utils::child_wait;
namespace command_line = utils::command_line;

namespace {

using glue::truthy;

// The model's input item, built in place: a message handed to a constructor is serialised and
// parsed again, each level copying the image anew, while the assignment to the image's field copies
// it once. Each frame gets a new item, because a model may keep the item it was given.
nb::object predict_item(nb::bytes image_data) {
    nb::object item = service_pb2().attr("RunnerItem")();
    nb::object input = item.attr("post_model_outputs_request").attr("inputs").attr("add")();
    input.attr("data").attr("image").attr("base64") = image_data;
    return item;
}

// The class's own `_predict_frame`, which the frame loop recognises (an override is called instead).
glue::ProcessRef g_own_predict_frame;

nb::object predict_frame(nb::handle self, nb::bytes image_data) {
    return self.attr("runner").attr("runner_item_predict")(predict_item(image_data));
}

void send_notice(nb::handle self, nb::handle frame_time, nb::str notice, nb::handle batcher, bool force,
                 nb::handle additional_metadata) {
    state(self).uploads.with_batcher([&] {
        nb::object last = batcher.attr("peek_last")();
        bool repeat = false;
        if (!last.is_none()) {
            nb::object metadata = last.attr("data").attr("metadata");
            nb::str key("runner_notice");
            if (glue::check(PySequence_Contains(metadata.ptr(), key.ptr())) == 1)
                repeat = nb::object(metadata[key]).equal(notice);
        }
        if (!repeat) {
            self.attr("logger").attr("debug")("sending notice '%s'", notice,
                                              nb::arg("frame_time").none() = frame_time);
            nb::dict metadata;
            metadata["runner_notice"] = notice;
            if (!additional_metadata.is_none())
                for (auto [k, v] : nb::borrow<nb::dict>(additional_metadata))
                    metadata[k] = v;
            batcher.attr("add")(self.attr("_make_annotations")(frame_time, nb::arg("metadata") = metadata));
        }
    });
    try {
        self.attr("_async_upload_annotations")(batcher, nb::arg("force") = force);
    } catch (nb::python_error &e) {
        // A stop shut the upload pool, which dropped the notice (and said so, and counted it): no failure of
        // the task's start, nor of the failure it reports.
        if (!refused_by_shut_pool(self.attr("executor"), e))
            throw;
    }
}

// The refresher's inactive callback: runs on the refresher thread. It never starts a stop once the
// task thread has begun its own clean-up, and while it runs that clean-up does not wait for the
// refresher thread, so neither thread ever waits for the other.
nb::object inactive_callback(nb::handle self, nb::object batcher) {
    nb::object ref = glue::import("weakref").attr("ref")(self);
    return nb::cpp_function([ref, batcher]() {
        nb::object task = ref();
        if (task.is_none())
            return;
        TaskUploads &uploads = state(task).uploads;
        if (!uploads.enter_inactive_callback())
            return;
        struct Done {
            TaskUploads &uploads;
            ~Done() { uploads.leave_inactive_callback(); }
        } done{uploads};
        task.attr("_on_task_inactive")(batcher, nb::arg("stop") = true);
    });
}

nb::object wait_callback(nb::handle self, nb::object batcher) {
    nb::object ref = glue::import("weakref").attr("ref")(self);
    return nb::cpp_function([ref, batcher]() {
        nb::object task = ref();
        if (!task.is_none())
            task.attr("_on_task_inactive")(batcher, nb::arg("stop") = false);
    });
}

// Why a frame's prediction counts as failed, and what would make it count: the status that the model's
// output carries, in one line of its text form, or what is missing. An output built without a status
// would otherwise give an empty reason.
std::string predict_failure(nb::handle output, nb::handle status) {
    std::string found;
    if (!truthy(output.attr("HasField")("multi_output_response"))) {
        found = "the output has no multi_output_response";
    } else if (nb::len(status.attr("ListFields")()) == 0) {
        nb::object code = status.attr("code");
        nb::object name = status_code_pb2().attr("StatusCode").attr("Name")(code);
        found = "the output's multi_output_response.status is unset (code " + nb::cast<std::string>(name) + ")";
    } else {
        nb::object text = glue::import("google.protobuf.text_format")
                              .attr("MessageToString")(status, nb::arg("as_one_line") = true);
        found = "the output's multi_output_response.status is " + nb::cast<std::string>(text);
    }
    return found + "; a frame's output must carry a multi_output_response whose status has the code SUCCESS";
}

bool is_set(nb::handle event) {
    return truthy(event.attr("is_set")());
}

// Starts the task's helpers and waits for its time-of-day window; once it is open, announces the task
// as active and starts what runs while the frames are handled. Returns false when the window never
// opened (or the task was stopped meanwhile).
bool begin_when_active(nb::handle self, nb::handle batcher) {
    self.attr("metrics_uploader").attr("start")();
    self.attr("watchdog").attr("start")();
    tell_concepts_that_keep_nothing(self);
    nb::object refresher = self.attr("concept_filter_refresher");
    bool active = truthy(refresher.attr("wait_for_task_activation")(
        nb::arg("max_wait") = g_module.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT"),
        nb::arg("wait_interval") = g_module.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL"),
        nb::arg("wait_callback") = wait_callback(self, nb::borrow(batcher))));
    if (!active)
        return false;
    self.attr("_send_notice")(nb::none(), "task-active", batcher, nb::arg("force") = true);
    refresher.attr("inactive_callback") = inactive_callback(self, nb::borrow(batcher));
    refresher.attr("start")();
    state(self).uploads.start_timer(self, batcher);
    return true;
}

// What the frames led to, for the decision on completion.
struct FrameTally {
    bool attempted = false; // a frame went to the model
    bool succeeded = false; // the model answered a frame with success
    bool submitted = false; // an output passed the concept filter and went to the batcher
    // How far the frames got: their number and the times of the last two.
    long long frames = 0;
    std::optional<std::int64_t> last_us, previous_us;
};

// The frame loop: the task's methods and names it uses for every frame, looked up once.
class FrameLoop {
public:
    FrameLoop(nb::handle self, nb::handle batcher)
        : self_(self), task_state_(state(self)), batcher_(batcher), logger_(self.attr("logger")),
          success_(status_code_pb2().attr("SUCCESS")), concept_filter_(self.attr("concept_filter")),
          runner_(self.attr("runner")), partial_(glue::import("functools").attr("partial")),
          stop_is_set_(self.attr("_stop").attr("is_set")), make_annotations_(self.attr("_make_annotations")),
          async_upload_(self.attr("_async_upload_annotations")), send_(self.attr("_send_notice")) {}

    // Reads the frames of the pipe `fd` until their end or a stop, one model call per frame. `container`
    // is the opened container; `reading` tells, when this raises, whether the error came from reading
    // the stream (opening the container or taking up the next frame) rather than from handling a frame.
    // No model call starts once the task is stopped: the frame in hand is dropped (counted in
    // `dropped()`) and the loop ends.
    void run(int fd, nb::object &container, bool &reading) {
        reading = true;
        container = open_task_container(task_state_, fd, nb::cast<long long>(self_.attr("sample_ms")));
        nb::object frames = nb::iter(self_.attr("_read_frames")(container));
        for (;;) {
            reading = true;
            nb::object pair = glue::next(frames);
            if (!pair.is_valid())
                break;
            reading = false;
            nb::object frame_time = pair[0];
            nb::object frame_data = pair[1];
            if (truthy(stop_is_set_())) {
                ++dropped_;
                break;
            }
            ++tally_.frames;
            tally_.previous_us = tally_.last_us;
            tally_.last_us = duration_to_us(frame_time);
            if (!handle_frame(frame_time, frame_data)) {
                ++dropped_;
                break;
            }
        }
    }

    const FrameTally &tally() const { return tally_; }
    std::size_t dropped() const { return dropped_; }

private:
    // The model's call for one frame, through the task's `_predict_frame`. When that is the task's own, the
    // worker's thread calls the runner's model with the item that it would build, so that no frame of the
    // binding layer is on that thread's stack while the model runs (the interpreter's exit could unwind
    // through it); an override is called as it is.
    nb::object model_call(nb::handle frame_data) {
        nb::object predict = self_.attr("_predict_frame");
        if (nb::getattr(predict, "__func__", nb::none()).is(g_own_predict_frame.get()) &&
            nb::getattr(predict, "__self__", nb::none()).is(self_))
            return partial_(runner_.attr("runner_item_predict"), predict_item(nb::borrow<nb::bytes>(frame_data)));
        return partial_(predict, frame_data);
    }

    // An empty frame stands for frames that were dropped; a failed prediction is reported and the
    // frames go on; what passes the concept filter goes to the batcher. False when a stop gave the
    // frame's model call up (or came before it started).
    bool handle_frame(nb::handle frame_time, nb::handle frame_data) {
        if (nb::len(frame_data) == 0) {
            send_(frame_time, "skipping-frames", batcher_);
            return true;
        }
        tally_.attempted = true;
        glue::DaemonCallResult call = task_state_.model_calls.call(model_call(frame_data));
        if (!call.done)
            return false;
        nb::object output = call.value();
        // A model that answers with another message (its MultiOutputResponse, say) fails the task with a
        // reason that names what it returned.
        if (!nb::hasattr(output, "multi_output_response"))
            raise(PyExc_TypeError, nb::str("The model's runner_item_predict returned {}, not a RunnerItemOutput")
                                       .format(output.type().attr("__qualname__")));
        nb::object response = output.attr("multi_output_response");
        nb::object status = response.attr("status");
        if (!status.attr("code").equal(success_)) {
            logger_.attr("error")("failed to predict frame: " + predict_failure(output, status),
                                  nb::arg("frame_time").none() = frame_time);
            send_(frame_time, "predict-failure", batcher_);
            return true;
        }
        tally_.succeeded = true;
        bool has_data = false;
        // By position: the iterator of a repeated field ends by raising (and formatting) an IndexError.
        nb::object outputs = response.attr("outputs");
        const size_t count = nb::len(outputs);
        for (size_t i = 0; i < count; ++i) {
            nb::object data = nb::object(outputs[i]).attr("data");
            if (!offer_known_)
                note_offer(frame_time, data);
            if (!truthy(concept_filter_.attr("filter")(data)))
                continue;
            tally_.submitted = true;
            nb::object annotations = make_annotations_(frame_time, data);
            task_state_.uploads.with_batcher([&] { batcher_.attr("add")(annotations); });
            has_data = true;
        }
        if (!has_data)
            send_(frame_time, "empty-frames", batcher_);
        else
            async_upload_(batcher_);
        return true;
    }

    // Until the model has offered something that can become an annotation, each output is looked at
    // before the filter rewrites it: a model whose outputs hold only what cannot (text, say) would
    // otherwise make no annotation and complete without a word. Reported once.
    void note_offer(nb::handle frame_time, nb::handle data) {
        OutputOffer offer = output_offer(data);
        if (offer == OutputOffer::Nothing)
            return;
        offer_known_ = true;
        if (offer == OutputOffer::Unusable)
            warn_unusable_output(self_, frame_time, data);
    }

    nb::handle self_;
    TaskState &task_state_;
    nb::handle batcher_;
    nb::object logger_, success_, concept_filter_, runner_, partial_, stop_is_set_, make_annotations_,
        async_upload_, send_;
    FrameTally tally_;
    std::size_t dropped_ = 0;
    bool offer_known_ = false;
};

enum class FramesFailure {
    EndedByStop, // a stop ended ffmpeg (possibly in the middle of a packet) or shut the pool: no failure
    Raise,       // the error stands
};

// The lines ffmpeg wrote to one of its outputs kept by `tee` (masked), once it has written all of them:
// the caller has seen ffmpeg end; a descendant that holds the pipe is not waited for long.
std::vector<std::string> tee_lines(const std::shared_ptr<child_process::StderrTee> &tee) {
    if (!tee)
        return {};
    auto step = [&](std::optional<glue::Clock::time_point> until) {
        auto left = until ? std::chrono::duration_cast<std::chrono::milliseconds>(*until - glue::Clock::now())
                          : std::chrono::milliseconds(2000);
        return tee->wait_end(std::max(left, std::chrono::milliseconds(0)));
    };
    glue::timed_wait(step, glue::deadline_after(2.0));
    return tee->lines();
}

// The lines ffmpeg wrote to its standard error (masked).
std::vector<std::string> ffmpeg_stderr_lines(TaskState &st) {
    return tee_lines(st.ffmpeg_stderr);
}

// Whether the video's container keeps its frames' times in an index (MP4, Matroska) rather than carrying its
// source's clock in its packets, where times may restart or wrap.
bool frame_times_indexed(const TaskState &st) {
    return !st.input_format_name.empty() && !command_line::times_may_jump(st.input_format_name);
}

// Whether ffmpeg kept the video's frame times going forward (frame_times_filter): restarts, joins and wraps then
// cost no frame, and a frame is dropped for its time only where a damaged time lay ahead of the frames after it.
bool frame_times_kept_forward(const TaskState &st) {
    return command_line::times_may_jump(st.input_format_name);
}

// Once ffmpeg has ended: when it dropped frames because their times did not go forward (frame times that
// restart, kept as they are by -copyts: two files joined, a timestamp wrap), says so once, with their
// number from its last progress report, and counts them among the task's dropped frames (at the time of the
// last frame read). Gives their number, for the task's end. With a sampling interval ffmpeg drops frames by
// design, and its count cannot tell the two apart: 0.
long long report_unread_frames(nb::handle self, TaskState &st, const FrameTally &tally) {
    if (nb::cast<long long>(self.attr("sample_ms")) != 0)
        return 0;
    std::vector<std::string> lines = tee_lines(st.ffmpeg_progress);
    static const std::string key = "drop_frames=";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->compare(0, key.size(), key) != 0)
            continue;
        char *end = nullptr;
        const long long dropped = std::strtoll(line->c_str() + key.size(), &end, 10);
        if (dropped <= 0 || !end || *end != '\0')
            return 0;
        // The cause that ffmpeg's reports show: a damaged video (whose frames' times are as damaged as the
        // rest), else times that restart.
        const std::vector<std::string> damage = command_line::damage_lines(ffmpeg_stderr_lines(st));
        const std::string cause =
            damage.empty() && frame_times_indexed(st) ? "the video's index is damaged"
            : damage.empty() && frame_times_kept_forward(st)
                ? "a frame's time is damaged: it lay ahead of the frames that came after it"
            : damage.empty()
                ? "frame times that restart, as where two files were joined or at a timestamp wrap, or "
                  "that lie before zero"
                : "the video is damaged; ffmpeg: " + command_line::joined_lines(damage, 1);
        self.attr("logger").attr("warning")(
            nb::str("{} frames of the video could not be read: ffmpeg dropped them because their times did not go "
                    "forward ({})")
                .format(dropped, child_wait::os_text(cause)));
        nb::object record = self.attr("metrics_collector").attr("record_frame_dropped");
        nb::object at = duration_from_us(tally.last_us.value_or(st.expected_start_us.value_or(0)));
        for (long long i = 0; i < dropped; ++i)
            record(at);
        return dropped;
    }
    return 0;
}

// The task's video URL as ffmpeg was given it and its messages show it, its credential masked.
std::string masked_video_url(nb::handle self) {
    std::string url = child_wait::os_arg(self.attr("video_url"));
    try {
        url = utils::input_source::ffmpeg_input(url);
    } catch (const utils::input_source::BadFileUrl &) {
        // Refused at the start: ffmpeg never ran on it.
    }
    return command_line::masked(url, child_wait::os_arg(self.attr("authorization_value")),
                                command_line::kMaskedCredential);
}

// Whether `url` is read over HTTP (http:// or https://, the scheme's case aside).
bool is_http_url(const std::string &url) {
    std::string scheme;
    for (char c : url.substr(0, url.find("://")))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return url.find("://") != std::string::npos && (scheme == "http" || scheme == "https");
}

// Why ffmpeg could not read a single frame of an MP4/MOV over HTTP that the probe read: such a file whose index
// (its moov box) comes after its frames is read by going forth to the index and back to the frames, with range
// requests; a server that answers a range request with the body from its start (a plain file server) gives
// ffmpeg other bytes than it asked for, and the body "ends prematurely" where ffmpeg's count of them says it
// should not, or its data is invalid. Empty when the reports show something else.
std::string index_after_frames_advice(const TaskState &st, const std::vector<std::string> &lines,
                                      const std::string &url, long long frames_read) {
    const std::string &format = st.input_format_name;
    const bool mp4_family = format.find("mp4") != std::string::npos || format.find("mov") != std::string::npos;
    if (!mp4_family || frames_read > 0 || !is_http_url(url))
        return {};
    const bool body_ended_short = command_line::http_body_end(lines) == command_line::BodyEnd::short_of_announced;
    const bool invalid_data = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find("Invalid data found when processing input") != std::string::npos ||
               line.find("moov atom not found") != std::string::npos;
    });
    if (!body_ended_short && !invalid_data)
        return {};
    return "The video could not be read from its server: its index (the MP4 moov box) comes after its frames, "
           "which ffmpeg reads over HTTP only with range requests, and the server did not answer them; serve "
           "the video from a server that answers range requests, or move its index to the front (ffmpeg -i "
           "in.mp4 -codec copy -movflags +faststart out.mp4)";
}

// The text of ffmpeg's failure with `status`, followed by what it said of it (and the setting to change when the
// protocol whitelist refused the input); led by the cause and its remedy when an MP4/MOV's index could not be
// reached (`frames_read`: how many frames came before the failure).
nb::str ffmpeg_failure(TaskState &st, nb::handle self, int status, long long frames_read) {
    nb::str message(command_line::failed_with_exit_code("ffmpeg", status).c_str());
    std::vector<std::string> lines = ffmpeg_stderr_lines(st);
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    // The lines that report a failed read of the input, else ffmpeg's last error line.
    const std::string url = masked_video_url(self);
    std::string said = command_line::joined_lines(command_line::input_error_lines(lines, url));
    if (said.empty())
        said = command_line::last_error_line(all);
    // With the credential, the rule that refused the input is named after what ffmpeg said.
    if (nb::cast<std::string>(self.attr("video_crossorigin")) == "use-credentials")
        said = command_line::with_credential_refusal(std::move(said), all, url);
    said = command_line::with_whitelist_advice(std::move(said), all);
    const std::string advice = index_after_frames_advice(st, lines, url, frames_read);
    if (!advice.empty())
        message = nb::str("{}; {}").format(child_wait::output_text(advice), message);
    if (said.empty())
        return message;
    return nb::str("{} ({})").format(message, child_wait::output_text(said));
}

// How far the frames got, for a reason that ends the task: "N frames read, the last at T", the frames lost on the
// way (", M lost (ffmpeg dropped them ...)") and, with `with_end`, the end of the video that the probe found.
std::string frames_read_text(const TaskState &st, const FrameTally &tally, long long lost, bool with_end) {
    auto text_of = [](std::int64_t us) {
        return nb::cast<std::string>(nb::str(duration_from_us(us)));
    };
    std::string text;
    if (tally.frames == 0)
        text = "no frame was read";
    else
        text = std::to_string(tally.frames) + (tally.frames == 1 ? " frame" : " frames") + " read";
    if (lost > 0)
        text += ", " + std::to_string(lost) + " lost (ffmpeg dropped them because their times did not go forward)";
    if (tally.frames > 0)
        text += ", the last at " + text_of(*tally.last_us);
    if (with_end && st.expected_end_us)
        text += " of a video that ends at " + text_of(*st.expected_end_us);
    return text;
}

// Why the frames ended before the video did, or an empty text when they reached its end. A source whose
// server announced a length that it did not deliver (an HTTP body cut short: "Stream ends prematurely at X,
// should be Y") was cut, live or not, unless every frame that the container counts came: without a duration the
// probe takes such a source for a live stream, and the probe of a source that the server cuts at every request
// finds the end of what it sent.
//
// A fixed-size video ended early when its frames stop well short of the end that the probe found for the video
// stream, and ffmpeg saw the input end or break: reading it failed, it lacks data that its own structure promises
// (a file cut short, or whose index is damaged: "partial file", "File ended prematurely"), its demuxer complained,
// or a body without an announced length ended where its connection closed (an end that may have come early).
// Frames that stop short of that end prove nothing alone: a still tail (the last frame shown for a while, as
// screen recordings and slideshows end), an edit list that shows part of the samples, a duration written in
// afterwards all end the frames early in a valid video. Nor does ffmpeg's word alone, once the frames reached the
// end: what was lost lay outside the video stream (sound cut short under a whole video), unless the report names
// that stream, or the file holds nothing else: the video is then damaged. A video of which no frame came ended
// early whatever ffmpeg said. The slack allows for the length of the last frame, and for a sampling interval on
// top. Without an end to hold the frames to, a failed read is an early end.
//
// `lost` frames were decoded but dropped by ffmpeg because their times did not go forward: where ffmpeg also
// reported damage (data missing, a corrupt packet or frame), they are frames lost to a damaged index or damaged
// times (a frame pushed ahead hides those behind it), and the video is damaged however far its frames got. The
// reason then tells how many were lost.
std::string early_end(nb::handle self, TaskState &st, const FrameTally &tally, long long lost) {
    const std::vector<std::string> lines = ffmpeg_stderr_lines(st);
    const command_line::BodyEnd body = command_line::http_body_end(lines);
    const bool live = truthy(self.attr("_is_livestream"));
    if (live && body != command_line::BodyEnd::short_of_announced)
        return {};
    const std::string url = masked_video_url(self);
    std::vector<std::string> errors = command_line::input_error_lines(lines, url);
    if (body == command_line::BodyEnd::unannounced_length)
        errors = command_line::without_unannounced_end(errors, url);
    std::vector<std::string> missing, complaints, video_missing;
    if (!live) {
        missing = command_line::missing_data_lines(lines);
        complaints = command_line::demuxer_lines(lines, st.input_format_name);
        for (const std::string &line : missing) {
            const std::optional<long long> stream = command_line::missing_data_stream(line);
            if (stream ? *stream == st.video_stream_index : st.video_alone)
                video_missing.push_back(line);
        }
    }
    const long long sample_ms = nb::cast<long long>(self.attr("sample_ms"));
    const bool judged = !live && st.expected_start_us && st.expected_end_us;
    const bool all_frames = sample_ms == 0 && st.expected_frames && tally.frames >= *st.expected_frames;
    bool short_of_end = false;
    if (judged && !all_frames) {
        const std::int64_t duration = *st.expected_end_us - *st.expected_start_us;
        std::int64_t slack = std::max<std::int64_t>(500'000, duration / 20);
        if (tally.last_us && tally.previous_us)
            slack = std::max(slack, 2 * (*tally.last_us - *tally.previous_us));
        if (sample_ms > 0)
            slack += sample_ms * 1000;
        const std::int64_t short_by = tally.last_us ? *st.expected_end_us - *tally.last_us : duration;
        short_of_end = short_by > slack;
    }
    const bool broke = !errors.empty() || !missing.empty() || !complaints.empty() ||
                       body == command_line::BodyEnd::unannounced_length;
    bool early = false;
    if (body == command_line::BodyEnd::short_of_announced)
        early = !all_frames;
    else if (!judged)
        early = !errors.empty() || (tally.frames == 0 && !missing.empty());
    else
        early = short_of_end && (broke || tally.frames == 0);
    const std::vector<std::string> damage =
        live || lost <= 0 ? std::vector<std::string>{} : command_line::damage_lines(lines);
    // In a container that holds its frames' times in an index (MP4, Matroska), times that do not go forward are
    // a damaged index, whether or not ffmpeg's decoder also flagged a frame (it does not every time); in one whose
    // times ffmpeg kept going forward, they lie behind a damaged time.
    const bool indexed_loss = !live && lost > 0 && (frame_times_indexed(st) || frame_times_kept_forward(st));
    const bool damaged =
        !early && ((!video_missing.empty() && tally.frames > 0) || !damage.empty() || indexed_loss);
    if (!early && !damaged)
        return {};
    std::string reason = damaged ? "The video is damaged: " : "The video ended early: ";
    reason += frames_read_text(st, tally, live ? 0 : lost, !live);
    if (damaged)
        errors = video_missing.empty() ? damage : video_missing;
    else {
        errors.insert(errors.end(), missing.begin(), missing.end());
        errors.insert(errors.end(), complaints.begin(), complaints.end());
    }
    if (!errors.empty())
        reason += "; ffmpeg: " + command_line::joined_lines(errors);
    return reason;
}

// ffmpeg's failure `failure` on a video whose data it found missing or damaged, while its input read without
// error (a file whose structure is broken: an index that names no usable stream, a file cut before its first
// frame): the video is damaged, and the reason says so, with how far the frames got and what the demuxer said.
// A live stream (as a file without a duration over HTTP is taken) is told so only when it gave no frame at all.
// Any other failure stays as it is.
nb::str damaged_failure(nb::handle self, TaskState &st, const FrameTally &tally, long long lost, nb::str failure) {
    const bool live = truthy(self.attr("_is_livestream"));
    if (live && tally.frames > 0)
        return failure;
    const std::vector<std::string> lines = ffmpeg_stderr_lines(st);
    if (!command_line::input_error_lines(lines, masked_video_url(self)).empty() ||
        command_line::http_body_end(lines) != command_line::BodyEnd::whole)
        return failure;
    std::vector<std::string> said = command_line::damage_lines(lines);
    for (std::string &line : command_line::demuxer_lines(lines, st.input_format_name))
        said.push_back(std::move(line));
    if (said.empty())
        return failure;
    const std::string reason = "The video is damaged: " + frames_read_text(st, tally, lost, !live) +
                               "; ffmpeg: " + command_line::joined_lines(said) + "; ";
    return nb::str("{}{}").format(child_wait::output_text(reason), failure);
}

// Sorts the error that ended the frames, after ending ffmpeg: a stream that could not be read because
// ffmpeg failed raises ffmpeg's failure instead; a stream cut off by a stop, or a frame whose batch the
// stop's shut pool refused, is no failure.
FramesFailure sort_frames_failure(nb::handle self, TaskState &st, nb::handle container, bool reading,
                                  const FrameTally &tally, nb::python_error &e) {
    // The source sent nothing for the idle limit: that is the verdict, and ffmpeg, which has written nothing all
    // that time (it waits on the source, where a first SIGTERM is not acted on), is ended at once.
    std::shared_ptr<utils::nut_reader::NutReader> reader;
    if (reading) {
        ReleasedLock lock(st.pipe_mutex);
        reader = st.reader;
    }
    const bool idle = reader && reader->idle();
    if (container.is_valid())
        container.attr("close")();
    if (idle) {
        if (std::shared_ptr<child_process::Child> child = st.child)
            end_child(*child, false);
        release_pipe_and_child(st, true);
        return is_set(self.attr("_stop")) ? FramesFailure::EndedByStop : FramesFailure::Raise;
    }
    std::optional<int> exited = reading ? wait_for_child_exit(st, 2.0) : std::nullopt;
    int status = release_pipe_and_child(st, true);
    const bool stopped = is_set(self.attr("_stop"));
    if (exited && *exited != 0 && !stopped)
        raise(PyExc_RuntimeError,
              damaged_failure(self, st, tally, 0, ffmpeg_failure(st, self, status, tally.frames)));
    // A frame's handling fails only because a stop shut the upload pool down under it when the pool refuses
    // the frame's batch (the stop cancelled the batches still pending, this one among them).
    if (!stopped || (!reading && !refused_by_shut_pool(self.attr("executor"), e)))
        return FramesFailure::Raise;
    return FramesFailure::EndedByStop;
}

// The frames ended and ffmpeg with them (with `status`): unless the task was stopped, it failed
// (ffmpeg failed, or every prediction did, or no predicted annotation was uploaded) or it completed,
// once its uploads have finished.
void finish_after_frames(nb::handle self, nb::handle batcher, int status, const FrameTally &tally,
                         long long lost) {
    TaskState &st = state(self);
    nb::object stop_event = self.attr("_stop");
    if (is_set(stop_event))
        return;
    if (status != 0)
        raise(PyExc_RuntimeError,
              damaged_failure(self, st, tally, lost, ffmpeg_failure(st, self, status, tally.frames)));
    std::string cut_short = early_end(self, st, tally, lost);
    if (!cut_short.empty())
        raise(PyExc_RuntimeError, child_wait::output_text(cut_short));
    if (tally.attempted && !tally.succeeded)
        raise(PyExc_RuntimeError, "All predictions failed.");
    nb::object async_upload = self.attr("_async_upload_annotations");
    async_upload(batcher, nb::arg("force") = true);
    self.attr("logger").attr("debug")("waiting for all annotation uploads to finish...");
    nb::object executor = self.attr("executor");
    executor.attr("wait_until_idle")(stop_event);
    if (is_set(stop_event) || truthy(executor.attr("is_shutdown")()))
        return;
    if (tally.submitted && !is_set(self.attr("_at_least_one_prediction_uploaded")))
        raise(PyExc_RuntimeError, "All predicted annotations failed.");
    st.final_notice_sent = true;
    self.attr("_send_notice")(nb::none(), "task-completed", batcher, nb::arg("force") = true);
}

// The run from the start of the task's helpers to its completion; an error it raises is the task's
// failure.
void guarded_section(nb::handle self, int fd, nb::handle batcher) {
    if (!begin_when_active(self, batcher))
        return;
    TaskState &st = state(self);
    FrameLoop frames(self, batcher);
    nb::object container;
    bool reading = true;
    try {
        frames.run(fd, container, reading);
    } catch (nb::python_error &e) {
        if (sort_frames_failure(self, st, container, reading, frames.tally(), e) == FramesFailure::Raise)
            throw;
        self.attr("logger").attr("debug")("the video stream ended after a stop");
        return;
    }
    const bool stopped = is_set(self.attr("_stop"));
    if (stopped) {
        // The stop ends ffmpeg; what it had written is read to the end and dropped.
        std::size_t dropped = frames.dropped() + drop_frames(container);
        self.attr("logger").attr("info")(
            nb::str("auto-annotation task {} was stopped: {} frames still in the video stream were dropped")
                .format(self.attr("task_id"), dropped));
    }
    container.attr("close")();
    int status = release_pipe_and_child(st, stopped);
    const long long lost = report_unread_frames(self, st, frames.tally());
    finish_after_frames(self, batcher, status, frames.tally(), lost);
}

// Sends "task-failed" straight through the client: for a task whose upload pool no longer takes
// batches (the watchdog stopped it) or whose batcher could not be made. A failed upload is logged.
void upload_failure_directly(nb::handle self, nb::str details) {
    nb::object logger = self.attr("logger");
    logger.attr("debug")("sending notice '%s'", "task-failed");
    nb::dict metadata;
    metadata["runner_notice"] = "task-failed";
    metadata["details"] = details;
    glue::carry_on(
        [&] {
            nb::object annotations = self.attr("_make_annotations")(nb::none(), nb::arg("metadata") = metadata);
            state(self).uploads.upload_directly(self, annotations);
        },
        [&](nb::python_error &) { logger.attr("exception")("failed to upload annotations"); });
}

void run(nb::handle self, int fd) {
    TaskState &st = state(self);
    nb::object logger = self.attr("logger");
    nb::object task_id = self.attr("task_id");
    nb::object batcher;
    auto final_steps = [&]() {
        std::optional<nb::python_error> error;
        try {
            // Whatever ended the run, the child has ended and its pipe is closed.
            release_pipe_and_child(st, true);
            if (!is_set(self.attr("_stop"))) {
                const bool skip = st.uploads.begin_final_cleanup();
                self.attr("_cleanup")(nb::arg("wait") = true,
                                      nb::arg("skip_wait_concept_filter_refresher") = skip);
            }
            // What a stop that gave the uploads up left behind (the batcher's annotations, the upload
            // under way) is counted as not uploaded, also when that stop is still under way on another
            // thread (the watchdog's): before the failure notice tells how many.
            if ((!st.stop_failure.empty() && !st.final_notice_sent) || st.uploads.given_up())
                st.uploads.give_up(self);
            // A task that stopped itself (its watchdog, an excessive delay) has failed; its pool was
            // shut down by that stop.
            if (!st.stop_failure.empty() && !st.final_notice_sent) {
                st.final_notice_sent = true;
                logger.attr("error")(nb::str("Auto-annotation task {} failed.").format(task_id));
                upload_failure_directly(self, nb::str(st.stop_failure.c_str(), st.stop_failure.size()));
            }
        } catch (nb::python_error &e) {
            error.emplace(std::move(e));
        }
        // Everything is counted: the last metrics upload that a stop which did not wait left to this thread.
        st.thread_counting = false;
        if (st.last_metrics_left)
            glue::carry_on(
                [&] { self.attr("metrics_uploader").attr("stop")(nb::arg("wait") = false); },
                [&](nb::python_error &) { logger.attr("exception")("failed to stop the metrics upload"); });
        // No model call comes any more: the model-call thread ends (once a call given up has returned).
        st.model_calls.close();
        self.attr("_done").attr("set")();
        logger.attr("info")(nb::str("Auto-annotation task {} done.").format(task_id));
        // The ended task keeps none of its running parts (unless a stop or an upload is still under way:
        // the last of them lets go of them then, or is_done() does).
        glue::carry_on([&] { release_if_ended(self); },
                       [&](nb::python_error &) { logger.attr("exception")("failed to release the ended task"); });
        if (error)
            throw std::move(*error);
    };
    try {
        std::optional<nb::python_error> failure;
        glue::carry_on(
            [&] {
                batcher = glue::import("morvane_protocol.utils.batcher")
                              .attr("Batcher")(
                                  nb::arg("batch_size") = g_module.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE"),
                                  nb::arg("max_interval") = g_module.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL"));
                guarded_section(self, fd, batcher);
            },
            [&](nb::python_error &e) {
                logger.attr("exception")(nb::str("Auto-annotation task {} failed.").format(task_id));
                failure.emplace(e);
            });
        if (failure) {
            st.final_notice_sent = true;
            nb::str details(failure->value());
            if (!batcher.is_valid()) {
                upload_failure_directly(self, details);
            } else {
                nb::dict extra;
                extra["details"] = details;
                self.attr("_send_notice")(nb::none(), "task-failed", batcher, nb::arg("force") = true,
                                          nb::arg("additional_metadata").none() = extra);
            }
        }
    } catch (...) {
        final_steps();
        throw;
    }
    final_steps();
}

} // namespace

void add_task_thread(glue::PyClass &cls) {
    nb::object own_predict_frame =
        nb::cpp_function(&predict_frame, nb::is_method(), nb::name("_predict_frame"), nb::arg("image_data"));
    g_own_predict_frame.set(own_predict_frame);
    cls.def("_run", &run, nb::arg("file"))
        .attr("_predict_frame", own_predict_frame)
        .def("_send_notice", &send_notice, nb::arg("frame_time").none(), nb::arg("notice"), nb::arg("batcher"),
             nb::arg("force") = false, nb::arg("additional_metadata").none() = nb::none());
}

} // namespace morvane_protocol::auto_annotation_task
