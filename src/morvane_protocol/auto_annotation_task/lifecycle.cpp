// Start, stop and clean-up of a task: the ffmpeg child and its pipe, the task thread, the watchdog's
// time-out and the report that the task's time-of-day windows have closed.
#include "glue/checks.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_source.hpp"
#include "morvane_protocol/utils/probe_stop.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {
namespace child_process = utils::child_process;
namespace child_wait = utils::child_wait;
namespace command_line = utils::command_line;
namespace nut_reader = utils::nut_reader;
namespace video_probe = utils::video_probe;

namespace {

using glue::truthy;

constexpr int kPipeSize = 1 << 20;

// How long a child that was asked to terminate may keep writing before it is killed. ffmpeg blocked
// in a network read acts only on a second signal, so the first is never relied on.
constexpr std::int64_t kTerminateGraceUs = 2'000'000;

using child_process::Child;

// Reads `fd` to its end and discards what it reads. When `child` does not end within the grace
// time of a termination, it is killed.
void drain_fd(int fd, Child *child, bool kill_after_grace) {
    const std::int64_t deadline = monotonic_us() + kTerminateGraceUs;
    auto step = [&](std::optional<glue::Clock::time_point> until) {
        for (;;) {
            if (kill_after_grace && child && monotonic_us() > deadline) {
                child->kill();
                kill_after_grace = false;
            }
            // Wakes for the end of the slice, and for the end of the grace time while a kill is due.
            std::int64_t timeout_us = -1;
            if (until)
                timeout_us = std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::microseconds>(*until - glue::Clock::now()).count());
            if (kill_after_grace && child) {
                const std::int64_t to_kill = std::max<std::int64_t>(0, deadline - monotonic_us()) + 1000;
                timeout_us = timeout_us < 0 ? to_kill : std::min(timeout_us, to_kill);
            }
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000));
            if (r < 0 && errno != EINTR)
                return true;
            if (r <= 0) {
                if (until && glue::Clock::now() >= *until)
                    return false;
                continue;
            }
            thread_local char local[1 << 16];
            ssize_t n = ::read(fd, local, sizeof local);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            return true;
        }
    };
    glue::timed_wait(step, std::nullopt);
}

struct ChildHandle {
    std::shared_ptr<Child> child;
};

std::optional<std::string> text_arg(nb::handle value) {
    std::string text = child_wait::os_arg(value);
    if (text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "embedded null byte");
    return text;
}

std::vector<std::string> words(nb::handle values) {
    std::vector<std::string> texts;
    for (nb::handle w : values)
        texts.push_back(*text_arg(w));
    return texts;
}

// The task's ffmpeg argument list, from its settings and the module's FFMPEG_* names (read in the
// order of the command line, so that the first bad word is the one reported).
std::vector<std::string> ffmpeg_args(nb::handle self, nb::handle video_metadata, const std::string &input) {
    command_line::FfmpegCommand command;
    command.global_args = words(g_module.attr("FFMPEG_GLOBAL_ARGS"));
    if (nb::cast<std::string>(self.attr("video_crossorigin")) == "use-credentials")
        command.credential = *text_arg(self.attr("authorization_value"));
    command.protocol_whitelist = *text_arg(g_module.attr("FFMPEG_PROTOCOL_WHITELIST"));
    command.input_args = words(g_module.attr("FFMPEG_INPUT_ARGS"));
    command.video_url = input;
    nb::object format_name = video_metadata.attr("format_name");
    command.times_may_jump =
        nb::isinstance<nb::str>(format_name) && command_line::times_may_jump(nb::cast<std::string>(format_name));
    // No step between the frames of a fixed-size video goes beyond its length, nor one between the frames of a
    // live stream beyond the time for which its source may send nothing (the task would have ended): a longer one
    // is a damaged time.
    double longest_us = nb::cast<double>(video_metadata.attr("duration_seconds")) * 1e6;
    if (truthy(self.attr("_is_livestream")))
        longest_us =
            static_cast<double>(duration_to_us(g_module.attr("SOURCE_IDLE_TIMEOUT"))) +
            static_cast<double>(std::max<long long>(nb::cast<long long>(self.attr("sample_ms")), 0)) * 1e3;
    if (std::isfinite(longest_us) && longest_us > static_cast<double>(command.max_time_step_us))
        command.max_time_step_us = static_cast<std::int64_t>(std::min(longest_us, 1e15));
    command.output_args = words(g_module.attr("FFMPEG_OUTPUT_ARGS"));
    command.stream_index =
        nb::cast<std::string>(nb::str(nb::int_(video_metadata.attr("highest_resolution_stream_index"))));
    nb::object input_format = nb::getattr(video_metadata, "_input_format", nb::none());
    if (!input_format.is_none())
        command.input_format = *text_arg(input_format);
    command.sample_ms = nb::cast<long long>(self.attr("sample_ms"));
    return command_line::ffmpeg_args(command);
}

std::shared_ptr<Child> launch(const std::vector<std::string> &args) {
    child_process::Options options;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.pipe_fd3 = true; // ffmpeg's progress report
    return std::shared_ptr<Child>(child_wait::spawn(args, options));
}

// Whether `url` names an https resource (the scheme's case does not matter).
bool is_https(const std::string &url) {
    static const std::string scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

nb::object acknowledgement() {
    nb::object service = glue::import("morvane_grpc.grpc.api.service_pb2");
    nb::object status =
        glue::import("morvane_grpc.grpc.api.status.status_pb2")
            .attr("Status")(nb::arg("code") =
                                glue::import("morvane_grpc.grpc.api.status.status_code_pb2").attr("SUCCESS"),
                            nb::arg("description") = "Auto-annotation task started.");
    return service.attr("RunnerItemOutput")(nb::arg("multi_output_response") =
                                                service.attr("MultiOutputResponse")(nb::arg("status") = status));
}

// A start that failed leaves no child and no thread of the task behind.
void undo_failed_start(nb::handle self, TaskState &st) {
    try {
        if (st.child) {
            st.child->kill();
            {
                ReleasedLock lock(st.pipe_mutex);
                nb::object thread = self.attr("thread");
                if (thread.is_none() || !truthy(thread.attr("is_alive")()))
                    st.reader_claimed = false;
            }
            drain_and_wait(st);
        }
        self.attr("executor").attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("auto-annotation task start clean-up");
    }
}

// The task's source as ffprobe and ffmpeg are given it (a "file://" URL as a path): refused with ValueError
// when it names no local file that can be read, or one that can be read only once (the probe would take what
// ffmpeg needs, and ffmpeg would wait for ever).
std::string source_input(const std::string &url) {
    std::string input;
    try {
        input = utils::input_source::ffmpeg_input(url);
    } catch (const utils::input_source::BadFileUrl &e) {
        raise(PyExc_ValueError, child_wait::os_text(e.what()));
    }
    if (utils::input_source::is_read_once(input))
        raise(PyExc_ValueError,
              "The video's source is a named pipe (or a socket), which can be read only once: probing it would "
              "take what ffmpeg needs. Give a file or a stream's URL instead.");
    return input;
}

bool is_positive(nb::handle value) {
    int result = glue::check(PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT));
    return result == 1;
}

nb::object start(nb::handle self) {
    if (!self.attr("ffmpeg").is_none())
        raise(PyExc_RuntimeError, "Auto-annotation task was already started.");
    // The demultiplexing library is linked into the extension, so it is always available.
    nb::object logger = self.attr("logger");
    nb::object video_url = self.attr("video_url");
    logger.attr("info")("Starting auto-annotation task on video from %s", video_url);
    TaskState &st = state(self);
    try {
        // The probe ends early when the task, or the runner that started it, is stopped meanwhile (the
        // runner's stop waits for this start to return before it can stop the task).
        nb::object stop_event = self.attr("_stop");
        nb::object runner = self.attr("runner");
        video_probe::StopCheck stop_check = [&] {
            return truthy(stop_event.attr("is_set")()) || truthy(nb::getattr(runner, "is_stop", nb::bool_(false)));
        };
        video_probe::StopCheckScope probe_scope(stop_check);
        bool credential = nb::cast<std::string>(self.attr("video_crossorigin")) == "use-credentials";
        // The credential goes only to a host that proves who it is: refused before anything is sent.
        if (credential && !is_https(*text_arg(video_url)))
            raise(PyExc_ValueError, "The video's credential is only sent over https: a video whose crossorigin is "
                                    "'use-credentials' needs a URL that starts with https://.");
        const std::string input = source_input(*text_arg(video_url));
        nb::object api_key = credential ? self.attr("authorization_value") : nb::str("");
        const std::int64_t probe_start_us = monotonic_us();
        nb::object video_metadata =
            glue::import("morvane_protocol.utils.video_metadata")
                .attr("get_video_metadata")(
                    child_wait::os_text(input), nb::arg("logger") = logger, nb::arg("api_key") = api_key,
                    nb::arg("ffmpeg_protocol_whitelist") = g_module.attr("FFMPEG_PROTOCOL_WHITELIST"));
        st.probe_us = monotonic_us() - probe_start_us;
        logger.attr("debug")("Video metadata: %s", nb::str(video_metadata));
        // Without a video stream ffmpeg would map another stream and fail only after "task-active".
        if (!is_positive(video_metadata.attr("width")) || !is_positive(video_metadata.attr("height")))
            raise(PyExc_RuntimeError, "ffprobe found no video stream with a width and a height in the input.");
        self.attr("_setup_based_on_video_metadata")(video_metadata);
        // Where the frames of a fixed-size video should reach (see the task thread's end of the frames).
        nb::object expected_start = nb::getattr(video_metadata, "_expected_start_seconds", nb::none());
        nb::object expected_end = nb::getattr(video_metadata, "_expected_end_seconds", nb::none());
        nb::object expected_frames = nb::getattr(video_metadata, "_expected_frames", nb::none());
        st.expected_start_us.reset();
        st.expected_end_us.reset();
        st.expected_frames.reset();
        if (!expected_start.is_none() && !expected_end.is_none()) {
            st.expected_start_us = micros_from_seconds(nb::cast<double>(nb::float_(expected_start)));
            st.expected_end_us = micros_from_seconds(nb::cast<double>(nb::float_(expected_end)));
        }
        if (!expected_frames.is_none())
            st.expected_frames = nb::cast<long long>(expected_frames);
        st.input_format_name.clear();
        st.video_stream_index = -1;
        long long stream_count = 0;
        if (!nb::try_cast<std::string>(video_metadata.attr("format_name"), st.input_format_name))
            st.input_format_name.clear();
        nb::try_cast<long long>(video_metadata.attr("highest_resolution_stream_index"), st.video_stream_index);
        nb::try_cast<long long>(nb::getattr(video_metadata, "_stream_count", nb::none()), stream_count);
        st.video_alone = stream_count == 1;
        std::vector<std::string> args = ffmpeg_args(self, video_metadata, input);
        std::string shown = command_line::shell_join(command_line::redact_args(args));
        logger.attr("debug")("Starting subprocess: %s", child_wait::os_text(shown));

        std::shared_ptr<Child> child = launch(args);
        st.child = child;
        // ffmpeg's standard error still reaches the runner's, its credential masked; the task keeps
        // the last lines to tell why the input ended.
        std::string secret = child_wait::os_arg(self.attr("authorization_value"));
        st.ffmpeg_stderr =
            child_process::StderrTee::start(child->take_stderr(), secret, command_line::kMaskedCredential);
        // Its progress report is only kept, to count the frames it dropped.
        st.ffmpeg_progress =
            child_process::StderrTee::start(child->take_fd3(), secret, command_line::kMaskedCredential, -1);
        int fd;
        {
            ReleasedLock lock(st.pipe_mutex);
            fd = st.pipe_fd = child->take_stdout();
            // A deep pipe lets ffmpeg run ahead of the frame loop instead of waiting on its every
            // pause; the kernel's limit for unprivileged processes is 1 MiB by default.
            ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
            st.reader_claimed = true; // handed to the task thread
        }
        self.attr("ffmpeg") = nb::cast(ChildHandle{child});
        nb::object thread = glue::make_thread(self.attr("_run"), nullptr, std::nullopt, nb::make_tuple(fd));
        self.attr("thread") = thread;
        st.thread_counting = true;
        thread.attr("start")();
    } catch (nb::python_error &) {
        st.thread_counting = false; // the thread did not start
        undo_failed_start(self, st);
        throw;
    }
    return acknowledgement();
}

// Ends ffmpeg for a stop: at once (SIGKILL) for a stop that does not wait. A stop that waits asks it to
// end (SIGTERM) and gives it the grace to do so; but ffmpeg blocked writing a full pipe that nobody reads
// (the task thread is in a model call, or waits for its time of day) cannot act on that, and would end
// only by the SIGKILL after the grace: its pipe is closed first (and whenever it is found full during the
// grace), so that its write fails and it ends on its own at once.
void end_ffmpeg(TaskState &st, Child &child, bool wait) {
    if (!wait) {
        end_child(child, false);
        return;
    }
    if (child.poll())
        return;
    shut_full_pipe(st);
    if (child.terminate()) {
        const glue::Clock::time_point grace_end = *glue::deadline_after(kTerminateGraceUs / 1e6);
        for (;;) {
            const glue::Clock::time_point slice_end =
                std::min(grace_end, glue::Clock::now() + std::chrono::milliseconds(50));
            if (child_wait::wait(child, slice_end))
                return;
            if (glue::Clock::now() >= grace_end)
                break;
            shut_full_pipe(st);
        }
    }
    end_child(child, false);
}

void stop_running_task(nb::handle self, bool wait, bool skip_wait_concept_filter_refresher);

void stop(nb::handle self, bool wait, bool skip_wait_concept_filter_refresher) {
    self.attr("_stop").attr("set")();
    TaskState &st = state(self);
    // An ended task that has let go of its parts has nothing left to stop.
    if (st.released)
        return;
    {
        StopUnderWay under_way(st);
        stop_running_task(self, wait, skip_wait_concept_filter_refresher);
    }
    release_if_ended(self);
}

void stop_running_task(nb::handle self, bool wait, bool skip_wait_concept_filter_refresher) {
    TaskState &st = state(self);
    // A stop that waits has STOP_TIMEOUT in all: its bound starts now. The task thread is waited for until the
    // uploads' deadline, which keeps the end of the bound for the last metrics upload.
    std::optional<double> uploads_deadline;
    if (wait)
        uploads_deadline = st.uploads.begin_deadline();
    // No model call starts after a stop. The one under way is waited for only by a stop that waits,
    // and only within the stop's bound.
    if (wait)
        st.model_calls.close();
    else
        st.model_calls.abandon();
    std::optional<nb::python_error> error;
    try {
        const double bound = duration_seconds(g_module.attr("STOP_TIMEOUT"));
        const glue::Clock::time_point deadline = *glue::deadline_after(
            uploads_deadline ? std::max(0.0, *uploads_deadline - glue::monotonic_seconds()) : bound);
        std::shared_ptr<Child> child = st.child;
        if (child)
            end_ffmpeg(st, *child, wait);
        nb::object thread = self.attr("thread");
        if (wait && !thread.is_none() && truthy(thread.attr("is_alive")())) {
            // A task thread still waiting for its time-of-day window would keep waiting for it (up to
            // the longest wait): end that wait first; the clean-up stops the refresher in any case.
            self.attr("concept_filter_refresher").attr("stop")(nb::arg("wait") = false);
            const double left = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
            if (!glue::join(thread, left)) {
                // A model call that never returns stays behind on its daemon thread; the task thread
                // goes on without it and ends.
                st.model_calls.abandon();
                self.attr("logger").attr("warning")(
                    "the task thread did not end within %s seconds of the stop; not waiting for it any longer",
                    nb::str("{:g}").format(bound));
            }
        }
        if (child && !child->poll())
            drain_and_wait(st);
    } catch (nb::python_error &e) {
        error.emplace(std::move(e));
    }
    self.attr("_cleanup")(nb::arg("wait") = wait,
                          nb::arg("skip_wait_concept_filter_refresher") = skip_wait_concept_filter_refresher);
    if (error)
        throw std::move(*error);
}

void cleanup(nb::handle self, bool wait, bool skip_wait_concept_filter_refresher) {
    if (task_released(self))
        return; // its parts are gone, each stopped before
    self.attr("logger").attr("debug")("Cleaning up auto-annotation task");
    TaskUploads &uploads = state(self).uploads;
    uploads.stop_timer(wait);
    self.attr("concept_filter_refresher")
        .attr("stop")(nb::arg("wait") = wait && !skip_wait_concept_filter_refresher);
    self.attr("watchdog").attr("stop")(nb::arg("wait") = wait);
    uploads.finish(self, wait);
    // Within a stop's bound the last metrics upload gets what is left of it, its call included (the
    // uploader's thread would otherwise hold up the process's exit until the call's own deadline).
    nb::object metrics_uploader = self.attr("metrics_uploader");
    std::optional<double> left = wait ? uploads.time_left() : std::nullopt;
    TaskState &st = state(self);
    if (left) {
        const double seconds = std::max(0.0, *left);
        metrics_uploader.attr("_last_call_deadline") = nb::float_(glue::monotonic_seconds() + seconds);
        metrics_uploader.attr("stop")(nb::arg("wait") = true, nb::arg("timeout") = seconds);
    } else if (!wait && st.thread_counting) {
        // The task thread still counts what this stop leaves it, after the stop: the last metrics are its to
        // upload once it has.
        st.last_metrics_left = true;
    } else
        metrics_uploader.attr("stop")(nb::arg("wait") = wait);
}

void watchdog_timeout(nb::handle self) {
    nb::str interval(self.attr("watchdog").attr("interval"));
    self.attr("logger").attr("error")("stopping auto-annotation task due to not uploading a batch for %s",
                                      interval);
    // The task thread reports the failure once the stop has ended its frames.
    state(self).stop_failure = nb::cast<std::string>(
        nb::str("Auto-annotation task stopped due to not uploading a batch for {}").format(interval));
    self.attr("stop")(nb::arg("wait") = false);
}

void on_task_inactive(nb::handle self, nb::handle batcher, bool stop) {
    nb::str details("Task is inactive due to time_of_day_range.");
    nb::object next_tod = self.attr("concept_filter").attr("next_active_time_of_day")();
    if (!next_tod.is_none())
        details = nb::str("{} The task is scheduled to start at the next active time of day: {} UTC.")
                      .format(details, format_time_of_day(next_tod));
    nb::dict extra;
    extra["details"] = details;
    self.attr("_send_notice")(nb::none(), "task-inactive", batcher, nb::arg("force") = true,
                              nb::arg("additional_metadata") = extra);
    if (stop)
        self.attr("stop")(nb::arg("wait") = true, nb::arg("skip_wait_concept_filter_refresher") = true);
}

} // namespace

void drain_and_wait(TaskState &st) {
    std::shared_ptr<Child> child = st.child;
    int fd;
    {
        ReleasedLock lock(st.pipe_mutex);
        if (st.reader_claimed)
            return; // the task thread reads it, closes it and collects the child
        fd = st.pipe_fd;
        st.pipe_fd = -1;
    }
    if (fd >= 0) {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        drain_fd(fd, child.get(), true);
    }
    if (child)
        end_child(*child, false);
}

bool shut_full_pipe(TaskState &st) {
    std::shared_ptr<child_process::StderrTee> tee = st.ffmpeg_stderr;
    ReleasedLock lock(st.pipe_mutex);
    // Before the task thread has taken the pipe over it is here; afterwards its reader holds it.
    const bool full = st.pipe_fd >= 0 ? nut_reader::pipe_full(st.pipe_fd) : st.reader && st.reader->pipe_is_full();
    if (!full)
        return false;
    if (tee)
        tee->mute(); // ffmpeg's reports of the broken pipe
    return st.pipe_fd >= 0 ? nut_reader::shut_pipe(st.pipe_fd) : st.reader->shut_if_full();
}

int release_pipe_and_child(TaskState &st, bool terminate_first) {
    std::shared_ptr<Child> child = st.child;
    int fd;
    {
        ReleasedLock lock(st.pipe_mutex);
        fd = st.pipe_fd;
        st.pipe_fd = -1;
        st.reader_claimed = false;
        st.reader.reset(); // its container is closed
    }
    if (fd >= 0)
        ::close(fd);
    if (!child)
        return 0;
    // A child that closed its output ends by itself; one that does not within the grace is ended.
    if (!terminate_first)
        if (auto status = child_wait::wait(*child, glue::deadline_after(kTerminateGraceUs / 1e6)))
            return *status;
    return end_child(*child, true).value_or(-SIGKILL);
}

std::optional<int> end_child(Child &child, bool terminate_first) {
    if (terminate_first && child.terminate())
        if (auto status = child_wait::wait(child, glue::deadline_after(kTerminateGraceUs / 1e6)))
            return status;
    child.kill();
    // A killed child ends at once; the limit only guards against one stuck in the kernel, which is
    // then left to be collected by whoever looks at it next.
    return child_wait::wait(child, glue::deadline_after(kCollectLimit));
}

std::optional<int> wait_for_child_exit(TaskState &st, double seconds) {
    if (!st.child)
        return std::nullopt;
    return child_wait::wait(*st.child, glue::deadline_after(seconds));
}

void bind_native_types(nb::module_ &m) {
    if (!glue::reattach_bound_type<TaskState>(m, "_TaskState")) {
        nb::class_<TaskState>(m, "_TaskState").def(nb::init<>());
        nb::class_<ChildHandle>(m, "_ChildProcess", "The ffmpeg child process of a task.")
            .def_prop_ro("pid", [](ChildHandle &h) { return h.child->pid(); })
            .def("poll",
                 [](ChildHandle &h) -> nb::object {
                     auto status = h.child->poll();
                     return status ? nb::object(nb::int_(*status)) : nb::none();
                 })
            .def_prop_ro("returncode", [](ChildHandle &h) -> nb::object {
                auto status = h.child->poll();
                return status ? nb::object(nb::int_(*status)) : nb::none();
            });
    } else {
        glue::reattach_bound_type<ChildHandle>(m, "_ChildProcess");
    }
    bind_frame_types(m);
}

void add_lifecycle(glue::PyClass &cls) {
    cls.def("start", &start, nb::sig("def start(self) -> morvane_grpc.grpc.api.service_pb2.RunnerItemOutput"),
            "Starts the auto-annotation task in a separate thread.")
        .def("stop", &stop, nb::arg("wait"), nb::arg("skip_wait_concept_filter_refresher") = false,
             nb::sig("def stop(self, wait: bool, skip_wait_concept_filter_refresher: bool = False) -> None"),
             "Stops the auto-annotation task.")
        .def("_cleanup", &cleanup, nb::arg("wait"), nb::arg("skip_wait_concept_filter_refresher") = false,
             "Common cleanup steps when the task stops, either normally or due to an error.")
        .def("_watchdog_timeout", &watchdog_timeout, "Stops the task if the annotation upload watchdog times out.")
        .def("_on_task_inactive", &on_task_inactive, nb::arg("batcher"), nb::arg("stop"));
}

} // namespace morvane_protocol::auto_annotation_task
