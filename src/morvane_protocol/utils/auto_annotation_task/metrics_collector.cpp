// MetricsCollector: the live record of one task's metrics, guarded by the GIL.
#include "glue/errors.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/metrics.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::metrics {

namespace {

class Collector {
public:
    explicit Collector(nb::object executor) : executor_(std::move(executor)) {
        record_obj_ = nb::cast(Record());
        m_ = nb::inst_ptr<Record>(record_obj_);
        m_->times[kStartTime] = auto_annotation_task::utc_now();
    }

    // The GIL guards the collector: every method below is called from the interpreter (the task thread, the
    // upload pool's workers, the metrics uploader, the frame logger and tests all call the bound methods) and
    // none releases the GIL, and the record itself is also read by the interpreter (`_m`, through the snapshot
    // classes) under the GIL only. The extension is not built for a free-threaded interpreter (one loads it with
    // the GIL on). Arguments are converted before anything changes, so a wrongly typed argument changes nothing.

    void record_frame_processed(nb::handle frame_time, nb::handle delay) {
        record_delayed_frame(kFramesProcessed, frame_time, delay);
    }

    void record_frame_dropped(nb::handle frame_time) {
        Micros ft = auto_annotation_task::timedelta_micros(frame_time, "frame_time");
        ++m_->ints[kFramesDropped];
        note_frame_time(ft);
    }

    void record_frame_skipped(nb::handle frame_time, nb::handle delay) {
        record_delayed_frame(kFramesSkipped, frame_time, delay);
    }

    // A frame that was processed or skipped: its counter, its frame time and its stream delay.
    template <typename Counter>
    void record_delayed_frame(Counter counter, nb::handle frame_time, nb::handle delay) {
        Micros ft = auto_annotation_task::timedelta_micros(frame_time, "frame_time");
        Micros d = auto_annotation_task::timedelta_micros(delay, "delay");
        ++m_->ints[counter];
        note_frame_time(ft);
        note_stream_delay(d);
    }

    void record_annotations_uploaded(nb::handle count, nb::handle latency) {
        std::int64_t n = to_int(count, "count");
        Micros l = auto_annotation_task::timedelta_micros(latency, "latency");
        m_->ints[kAnnotationsUploaded] += n;
        ++m_->ints[kBatchesUploaded];
        note_upload_latency(l);
    }

    // `uploaded_count`: the annotations of a partly failed batch that were stored all the same; they
    // count as uploaded while the batch counts as failed.
    void record_annotations_failed(nb::handle count, nb::handle latency, nb::handle uploaded_count) {
        std::int64_t n = to_int(count, "count");
        Micros l = auto_annotation_task::timedelta_micros(latency, "latency");
        std::int64_t uploaded = to_int(uploaded_count, "uploaded_count");
        m_->ints[kAnnotationsUploaded] += uploaded;
        m_->ints[kAnnotationsFailed] += n;
        ++m_->ints[kBatchesFailed];
        note_upload_latency(l);
    }

    void record_batch_dropped(nb::handle count) {
        std::int64_t n = to_int(count, "count");
        m_->ints[kAnnotationsDropped] += n;
        ++m_->ints[kBatchesDropped];
    }

    void update_frame_drop_chance(double chance) { m_->current_frame_drop_chance = chance; }

    // The snapshot of the interval that ends now; the live record starts the next interval.
    nb::object pop() {
        // The pool's sizes are sampled first: a failure there leaves the interval's counts in place for the next
        // pop.
        std::int64_t queue_size = to_int(executor_.attr("get_pending_queue_size")(), "pending queue size");
        std::int64_t in_progress = to_int(executor_.attr("get_in_progress_size")(), "in-progress size");
        nb::object now = auto_annotation_task::utc_now();
        Record snapshot = *m_;
        start_interval(now);
        snapshot.ints[kUploadQueueSize] = queue_size;
        snapshot.ints[kUploadInProgressSize] = in_progress;
        snapshot.times[kEndTime] = now;
        return nb::cast(std::move(snapshot));
    }

    // Two of the helpers, for tests.
    void update_frame_time(nb::handle frame_time) {
        note_frame_time(auto_annotation_task::timedelta_micros(frame_time, "frame_time"));
    }

    void reset_cumulative_metrics(nb::handle new_start_time) {
        if (!new_start_time.is_none() && !auto_annotation_task::is_datetime(new_start_time))
            glue::raise(PyExc_TypeError, "new_start_time must be a datetime.datetime or None");
        start_interval(nb::borrow(new_start_time));
    }

    std::int64_t stream_delay_count() { return read_count(stream_delay_count_); }
    void set_stream_delay_count(std::int64_t v) { write_count(stream_delay_count_, v); }
    std::int64_t upload_latency_count() { return read_count(upload_latency_count_); }
    void set_upload_latency_count(std::int64_t v) { write_count(upload_latency_count_, v); }

    nb::object executor() const { return executor_; }
    nb::object record() const { return record_obj_; }

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(executor_.ptr());
        Py_VISIT(record_obj_.ptr());
        return 0;
    }
    void clear() { executor_ = nb::none(); }

private:
    std::int64_t read_count(const std::int64_t &count) { return count; }
    void write_count(std::int64_t &count, std::int64_t value) { count = value; }

    void note_frame_time(Micros ft) {
        if (!m_->durations[kStartFrameTime])
            m_->durations[kStartFrameTime] = ft;
        m_->durations[kEndFrameTime] = ft;
    }

    // Last, maximum and running mean of one statistic, given the indices of its three fields and its
    // sample count.
    void note_statistic(int avg, int max, int last, std::int64_t &count, Micros v) {
        auto &d = m_->durations;
        d[last] = v;
        ++count;
        if (!d[max]) {
            d[max] = v;
            d[avg] = v;
            return;
        }
        if (v > *d[max])
            d[max] = v;
        d[avg] = *d[avg] + auto_annotation_task::divide_round_half_even(v - *d[avg], count);
    }

    void note_stream_delay(Micros v) {
        note_statistic(kAvgStreamDelay, kMaxStreamDelay, kLastStreamDelay, stream_delay_count_, v);
    }
    void note_upload_latency(Micros v) {
        note_statistic(kAvgUploadLatency, kMaxUploadLatency, kLastUploadLatency, upload_latency_count_, v);
    }

    // Starts a new interval at `new_start_time`.
    void start_interval(nb::object new_start_time) {
        for (int i = 0; i < kCounterCount; ++i)
            m_->ints[i] = 0;
        upload_latency_count_ = 0;
        m_->durations[kAvgUploadLatency] = m_->durations[kMaxUploadLatency] = m_->durations[kLastUploadLatency] =
            std::nullopt;
        stream_delay_count_ = 0;
        m_->durations[kAvgStreamDelay] = m_->durations[kMaxStreamDelay] = m_->durations[kLastStreamDelay] =
            std::nullopt;
        m_->durations[kStartFrameTime] = m_->durations[kEndFrameTime] = std::nullopt;
        m_->times[kStartTime] = new_start_time.is_none() ? nb::object() : std::move(new_start_time);
    }

    nb::object executor_;
    nb::object record_obj_;
    Record *m_ = nullptr;
    std::int64_t stream_delay_count_ = 0;
    std::int64_t upload_latency_count_ = 0;
};

} // namespace

// The task's upload pool, whose queue sizes a snapshot reports.
#define POOL "morvane_protocol.utils.thread_pool_executor_limited_deque.ThreadPoolExecutorLimitedDeque"

void bind_collector(nb::module_ &m) {
    if (glue::reattach_bound_type<Collector>(m, "MetricsCollector"))
        return;
    // The collector holds the task's upload pool, whose callbacks reach the task that holds the
    // collector: the cycle collector has to see that reference.
    nb::class_<Collector>(m, "MetricsCollector", nb::type_slots(glue::GcSlots<Collector>::slots),
                          "Thread-safe collector of one task's metrics; pop() hands out the interval's\n"
                          "snapshot and starts the next interval.")
        .def(nb::init<nb::object>(), nb::arg("upload_executor"),
             nb::sig("def __init__(self, upload_executor: " POOL ") -> None"))
        .def("record_frame_processed", &Collector::record_frame_processed, nb::arg("frame_time"), nb::arg("delay"),
             nb::sig("def record_frame_processed(self, frame_time: datetime.timedelta, delay: datetime.timedelta) "
                     "-> None"),
             "Records a frame that the model processed, with the stream's delay.")
        .def("record_frame_dropped", &Collector::record_frame_dropped, nb::arg("frame_time"),
             nb::sig("def record_frame_dropped(self, frame_time: datetime.timedelta) -> None"),
             "Records a frame dropped by the frame-drop chance.")
        .def("record_frame_skipped", &Collector::record_frame_skipped, nb::arg("frame_time"), nb::arg("delay"),
             nb::sig("def record_frame_skipped(self, frame_time: datetime.timedelta, delay: datetime.timedelta) "
                     "-> None"),
             "Records a frame skipped because the stream lags.")
        .def("record_annotations_uploaded", &Collector::record_annotations_uploaded, nb::arg("count"),
             nb::arg("latency"),
             nb::sig("def record_annotations_uploaded(self, count: int, latency: datetime.timedelta) -> None"),
             "Records an upload of `count` annotations that took `latency`.")
        .def("record_annotations_failed", &Collector::record_annotations_failed, nb::arg("count"),
             nb::arg("latency"), nb::kw_only(), nb::arg("uploaded_count") = 0,
             nb::sig("def record_annotations_failed(self, count: int, latency: datetime.timedelta, *, "
                     "uploaded_count: int = 0) -> None"),
             "Records an upload in which `count` annotations failed.")
        .def("record_batch_dropped", &Collector::record_batch_dropped, nb::arg("count"),
             nb::sig("def record_batch_dropped(self, count: int) -> None"),
             "Records a batch of `count` annotations dropped because the upload queue was full.")
        .def("update_frame_drop_chance", &Collector::update_frame_drop_chance, nb::arg("frame_drop_chance"),
             "Records the current frame-drop chance.")
        .def("pop", &Collector::pop,
             nb::sig("def pop(self) -> morvane_protocol.utils.auto_annotation_task.metrics.TaskMetrics"),
             "Hands out the metrics of the interval that ends now and starts a new one.")
        .def("_update_frame_time", &Collector::update_frame_time, nb::arg("frame_time"))
        .def("_reset_cumulative_metrics", &Collector::reset_cumulative_metrics, nb::arg("new_start_time").none())
        .def_prop_ro("_upload_executor", &Collector::executor)
        .def_prop_ro("_m", &Collector::record)
        .def_prop_rw("stream_delay_count", &Collector::stream_delay_count, &Collector::set_stream_delay_count)
        .def_prop_rw("upload_latency_count", &Collector::upload_latency_count,
                     &Collector::set_upload_latency_count);
}

} // namespace morvane_protocol::utils::auto_annotation_task::metrics
