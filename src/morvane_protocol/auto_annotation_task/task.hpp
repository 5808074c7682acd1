// Shared declarations of the auto-annotation task: its native per-instance state, the helpers the
// task's sources share, and the functions that add each group of members to the class.
//
// Where things are (auto_annotation_task/):
//   module.cpp          the module body: the task settings read at load, _args_from_env, the class
//   construction.cpp    construction and validation of a task, its mode after probing, is_done, refresh
//   lifecycle.cpp       start, stop and clean-up: the ffmpeg child and its pipe, the task thread, the watchdog
//   frames.cpp          the container on ffmpeg's output pipe and the sequence of frames read from it
//   task_thread.cpp     the task thread: activation wait, the frame loop with one model call per frame, notices
//   concepts_at_start.cpp  what the task's concept settings can never keep, told when the task thread begins
//   annotations.cpp     annotations from a frame's filtered model output or from a notice
//   task_uploads.hpp    the owner of the annotations' road from the batcher to the API, and of its end; its
//                       sources are:
//     task_uploads.cpp    the uploads' states and end: a stop's deadline, the final uploads, what is given up
//     upload.cpp          the upload of one batch
//     upload_calls.cpp    the client's upload call on its daemon thread (made once, never again)
//     hand_over.cpp       released batches handed to the upload pool; the pool's callbacks
//     batch_timer.cpp     the batch timer: a batch old enough is handed over while the task runs
//   release.cpp         what an ended task lets go of, and what it keeps
#pragma once

#include "glue/daemon_call.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/iteration.hpp"
#include "glue/locks.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"
#include "morvane_protocol/utils/child_process.hpp"
#include "morvane_protocol/utils/nut_reader.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace morvane_protocol::auto_annotation_task {

// The duration helpers of the task's building blocks (utils::auto_annotation_task::), by their short names.
using glue::monotonic_us;
using utils::auto_annotation_task::duration_seconds;
using utils::auto_annotation_task::make_timedelta;
using utils::auto_annotation_task::micros_from_seconds;
using utils::auto_annotation_task::timedelta_micros;

// ---- module access --------------------------------------------------------------------------

// morvane_protocol.auto_annotation_task: its names (settings) are read at use time, g_module.attr(name).
extern glue::ProcessRef g_module;
void set_module(nanobind::handle module);

// The message library's modules that the task uses for every frame, imported at their first use and
// kept for the process (an import per frame cost more than building the frame's messages); their
// names are still read at use time.
nanobind::handle service_pb2();
nanobind::handle resources_pb2();
nanobind::handle status_pb2();
nanobind::handle status_code_pb2();

using glue::raise;

// ---- durations (datetime.timedelta values, made and read with utils/auto_annotation_task/py_time.hpp)

inline nanobind::object duration_from_us(std::int64_t us) {
    return make_timedelta(us);
}
inline std::int64_t duration_to_us(nanobind::handle td) {
    return static_cast<std::int64_t>(timedelta_micros(td, "duration"));
}
// Real seconds to microseconds: micros_from_seconds of utils/auto_annotation_task/durations.hpp; the
// monotonic clock: glue/clock.hpp.

// ---- native per-instance state --------------------------------------------------------------
//
// A task keeps two kinds of state. Its interpreter attributes are its interface, the fields that the
// runner, hosting code and tests may read and patch, each read at use time (never copied into C++):
//   item_id, task_id, logger, video_url, video_crossorigin, authorization_value, runner, client,
//   input_id, model_version_id, sample_ms (the request);
//   concept_filter, concept_filter_refresher, executor (the upload pool), metrics_collector,
//   metrics_uploader, frame_drop_chance_controller, frame_logger, watchdog (the building blocks,
//   replaceable by stand-ins);
//   ffmpeg, thread, _stop, _done, _is_livestream, _at_least_one_prediction_uploaded (the run).
// Everything else lives only here, in TaskState, read and written by C++ alone: the child and its
// pipe, the stop's failure, the road of the annotations to the API (its own component), the model-call
// worker and what every annotation shares.

struct TaskState {
    // The ffmpeg child, set by start before the task thread exists, never replaced afterwards.
    std::shared_ptr<utils::child_process::Child> child;

    // The read end of ffmpeg's standard output. It is handed to the task thread (`reader_claimed`),
    // whose container takes it over (`reader`, kept so that a stop can shut a full pipe) and closes it;
    // otherwise the first stop that needs to drain it takes it. It is drained or closed once, never while
    // it is being read.
    // Taken with the GIL released while contended (glue::ReleasedLock).
    utils::Mutex pipe_mutex;
    int pipe_fd MORVANE_GUARDED_BY(pipe_mutex) = -1;
    bool reader_claimed MORVANE_GUARDED_BY(pipe_mutex) = false;
    std::shared_ptr<utils::nut_reader::NutReader> reader MORVANE_GUARDED_BY(pipe_mutex);

    // Why a stop that the task made itself (its watchdog, an excessive delay) failed the task (empty
    // when none did), and whether the task thread already sent the notice that ends the task
    // ("task-completed" or "task-failed"). Under the GIL.
    std::string stop_failure;
    bool final_notice_sent = false;

    // Whether the task thread runs and has yet to count what a stop left it (a batch that the pool shut by the
    // stop refuses, what its batcher holds), and whether a stop that did not wait left the task's last metrics
    // upload to it, to make once it has counted (see cleanup). Under the GIL.
    bool thread_counting = false;
    bool last_metrics_left = false;

    // ffmpeg's standard error, passed on to the runner's and kept to tell why the input ended, and
    // where a fixed-size source should end in frame time and how many frames it has (set by start when
    // the probe told).
    std::shared_ptr<utils::child_process::StderrTee> ffmpeg_stderr;
    // ffmpeg's progress report ("key=value" lines on its descriptor 3), kept for its count of dropped frames.
    std::shared_ptr<utils::child_process::StderrTee> ffmpeg_progress;
    std::optional<std::int64_t> expected_start_us, expected_end_us;
    std::optional<long long> expected_frames;
    // The input's format as the probe named it (the name its demuxer reports under in ffmpeg's lines), the
    // index of the stream read, and whether that stream is all the input holds.
    std::string input_format_name;
    long long video_stream_index = 0;
    bool video_alone = false;
    // How long the probe took (set by start): ffmpeg reads as much of the source before it writes anything.
    std::int64_t probe_us = 0;

    // The model calls of the task thread run here, one at a time: a stop closes it, so that no model
    // call starts after a stop, and gives up the call under way when nobody waits for it (or no longer),
    // so that a model call that never returns holds up neither the task thread nor the process's exit.
    glue::DaemonWorker model_calls{"auto-annotation-predict"};

    // The draws that drop frames of a live stream. A small engine: an ended task stays in the runner's
    // table, possibly for the life of the process, with this state (a Mersenne twister's is 2.5 kB).
    std::minstd_rand random{std::random_device{}()};

    // The road of the task's annotations to the API and its end (see task_uploads.hpp).
    TaskUploads uploads;

    // What every annotation of the task shares, and the task's fields it was made from (see
    // annotations.cpp). Under the GIL.
    nanobind::object annotation_head, head_input_id, head_task_id, head_model_version_id;

    // The task's end (see release.cpp), under the GIL: how many stops are under way, whether the ended task
    // has let go of its running parts, and whether its ended thread was joined.
    int stops_under_way = 0;
    bool released = false;
    bool thread_reaped = false;
};

// The native state of a task object.
TaskState &state(nanobind::handle self);

// ---- the task's end (release.cpp) ------------------------------------------------------------

// Counts a stop as under way for its scope: the task lets go of nothing while one is.
class StopUnderWay {
public:
    explicit StopUnderWay(TaskState &st);
    ~StopUnderWay();
    StopUnderWay(const StopUnderWay &) = delete;
    StopUnderWay &operator=(const StopUnderWay &) = delete;

private:
    TaskState &st_;
};
// Once the task has ended (its thread has set `_done`), no stop is under way and no upload any more,
// drops the parts that serve it only while it runs: its client (and the client's channel), its upload pool,
// its building blocks and their threads, its buffers. Their fields then read None. Once only.
void release_if_ended(nanobind::handle self);
// Joins the task thread once it has ended, which gives its stack back; not from the task thread itself, nor
// once the exit has begun.
void reap_ended_thread(nanobind::handle self);
// is_done(): whether the task has ended; an ended task is reaped and released first.
bool task_is_done(nanobind::handle self);
// Whether the task has let go of its running parts.
bool task_released(nanobind::handle self);

using glue::ReleasedLock;

// Takes the pipe away from whoever may still use it (only when no reader holds it), drains it to
// its end and closes it, then waits for the child. Called with the GIL held; waits with it released.
void drain_and_wait(TaskState &st);
// The task thread's end of the pipe (its container already closed): gives the pipe up and makes sure
// the child has ended and is collected, terminating it first when asked (a child still writing to
// the closed pipe ends as well). Returns its status.
int release_pipe_and_child(TaskState &st, bool terminate_first);
// Ends the child for sure and collects it: SIGTERM first when asked, SIGKILL after a grace of 2 s
// (at once otherwise); every wait is bounded. Its status, or std::nullopt when it could not be
// collected in time. Called with the GIL held; waits with it released.
std::optional<int> end_child(utils::child_process::Child &child, bool terminate_first);
// How long a killed child may take to be collected.
inline constexpr double kCollectLimit = 5.0;
// The child's status once it has ended by itself within `seconds`, else std::nullopt.
std::optional<int> wait_for_child_exit(TaskState &st, double seconds);

// A callable that calls `self.<name>(*args, **kwargs)` while the task is alive, through a weak
// reference, so that building blocks holding it keep no reference cycle with the task.
nanobind::object weak_method(nanobind::handle self, const char *name);

// ---- members --------------------------------------------------------------------------------

void add_construction(glue::PyClass &cls);
void add_lifecycle(glue::PyClass &cls);
void add_frames(glue::PyClass &cls);
void add_task_thread(glue::PyClass &cls);
void add_annotations(glue::PyClass &cls);
void add_upload(glue::PyClass &cls);

// Reads what is left of the stream of `container` (a _Container) to its end without handing it
// anywhere; returns the number of frames it held. A stream cut off in the middle of a packet ends it.
std::size_t drop_frames(nanobind::handle container);

// The task thread's container on the task's pipe `fd` (a _Container): its reader takes the pipe over and
// is kept in the task's state, in one step, then the container is opened. Raises RuntimeError when `fd`
// is not the task's pipe. `sample_ms` is the task's sampling interval (0: none), by which ffmpeg may hold
// its output back.
nanobind::object open_task_container(TaskState &st, int fd, long long sample_ms);
// When ffmpeg cannot write on because its output pipe is full (nobody reads it: the task thread is in a
// model call or waits for its time of day), closes the task's end of the pipe, wherever it is, so that
// ffmpeg's write fails and it ends on its own; ffmpeg's complaints about it are no longer passed on. What
// was in the pipe is dropped unread. Returns whether it did.
bool shut_full_pipe(TaskState &st);

// What a model output's data offers a task (see annotations.cpp): nothing at all (no prediction on the
// frame), something that can become an annotation, or only what cannot (text, an image, regions
// without a bounding box or without concepts, ...).
enum class OutputOffer { Nothing, Annotatable, Unusable };
OutputOffer output_offer(nanobind::handle data);
// Logs once, at warning, that the model's output `data` (of the frame at `frame_time`) holds nothing
// that can become an annotation, naming what it holds.
void warn_unusable_output(nanobind::handle self, nanobind::handle frame_time, nanobind::handle data);

// Warns, once per concept, of a threshold range that admits no score and of a time-of-day window that starts where
// it ends; raises RuntimeError when no concept's window can ever open (see concepts_at_start.cpp).
void tell_concepts_that_keep_nothing(nanobind::handle self);

// Native helper types (state, child process, container, frame sequence).
void bind_native_types(nanobind::module_ &m);
void bind_frame_types(nanobind::module_ &m);

// Module functions.
nanobind::str extract_task_id_from_runner_item_id(nanobind::str item_id);
nanobind::str format_time_of_day(nanobind::handle tod);

} // namespace morvane_protocol::auto_annotation_task
