// What a task lets go of once it has ended: the runner keeps an ended task in its table until an item for
// the same task id comes, possibly for the life of the process, so an ended task keeps only what tells
// what it was (its ids, its events, its child's status), not its client and the client's channel, its
// upload pool, its building blocks with their threads, or its buffers.
#include "glue/exit.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

using glue::truthy;

// The task's parts that serve it only while it runs. Each of them holds threads (whose stacks stay until
// their thread objects go), the client (and its channel) or buffers.
constexpr const char *kRunningParts[] = {
    "client",       "executor", "metrics_collector", "metrics_uploader",        "frame_drop_chance_controller",
    "frame_logger", "watchdog", "concept_filter",    "concept_filter_refresher"};

// Whether no upload of the task is under way any more (an upload that a stop gave up may still return
// later, and then records its outcome in the task's parts).
bool uploads_settled(nb::handle self, TaskState &st) {
    if (!st.uploads.settled())
        return false;
    nb::object executor = nb::getattr(self, "executor", nb::none());
    return executor.is_none() || nb::cast<long long>(executor.attr("get_in_progress_size")()) == 0;
}

} // namespace

StopUnderWay::StopUnderWay(TaskState &st) : st_(st) {
    ++st_.stops_under_way;
}

StopUnderWay::~StopUnderWay() {
    --st_.stops_under_way;
}

void release_if_ended(nb::handle self) {
    TaskState &st = state(self);
    if (st.released || st.stops_under_way > 0 || !truthy(self.attr("_done").attr("is_set")()) ||
        !uploads_settled(self, st))
        return;
    st.released = true;
    // The native parts first: what they hold may refer to the parts below.
    st.uploads.release();
    st.annotation_head = nb::object();
    st.head_input_id = nb::object();
    st.head_task_id = nb::object();
    st.head_model_version_id = nb::object();
    {
        ReleasedLock lock(st.pipe_mutex);
        st.reader.reset();
    }
    st.ffmpeg_stderr.reset();
    st.ffmpeg_progress.reset();
    for (const char *name : kRunningParts)
        self.attr(name) = nb::none();
}

void reap_ended_thread(nb::handle self) {
    TaskState &st = state(self);
    if (st.thread_reaped)
        return;
    nb::object thread = nb::getattr(self, "thread", nb::none());
    if (thread.is_none() || thread.is(glue::import("threading").attr("current_thread")()) ||
        truthy(thread.attr("is_alive")()))
        return;
    // The join of a thread that has ended returns at once; it only gives the thread's stack back (a thread
    // that nobody joins keeps it while its thread object lives). Not once the exit has begun: the join
    // re-takes the interpreter's lock.
    if (glue::exiting())
        return;
    st.thread_reaped = true;
    thread.attr("join")();
}

bool task_is_done(nb::handle self) {
    if (!truthy(self.attr("_done").attr("is_set")()))
        return false;
    reap_ended_thread(self);
    release_if_ended(self);
    return true;
}

bool task_released(nb::handle self) {
    return state(self).released;
}

} // namespace morvane_protocol::auto_annotation_task
