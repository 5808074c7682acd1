// The upload of one batch, on the upload pool's worker (or in the final uploads): paces live streams, sends
// the batch through the client (upload_calls.cpp), counts its outcome and notes the first prediction that the
// API stored. A stop that no longer waits for the upload counts it itself (task_uploads.cpp).
#include "glue/checks.hpp"
#include "glue/clock.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

void TaskUploads::upload(nb::handle task, nb::handle annotations) {
    nb::object logger = task.attr("logger");
    nb::object max_frame_time = get_annotations_batch_max_frame_time(annotations);
    const size_t n = nb::len(annotations);
    logger.attr("info")("uploading batch of %d annotations", n, nb::arg("frame_time") = max_frame_time);
    nb::object controller = task.attr("frame_drop_chance_controller");
    nb::object collector = task.attr("metrics_collector");
    if (!controller.is_none()) {
        nb::object chance = controller.attr("adjust")();
        if (!chance.is_none())
            collector.attr("update_frame_drop_chance")(chance);
    }
    tell_losses_in_final_notice(annotations);
    // Under way from here on: a stop that no longer waits for it counts it itself.
    const Lost content = lost_in(annotations);
    std::uint64_t number;
    {
        utils::MutexLock held(mutex_);
        number = ++last_number_;
        under_way_[number].annotations = n;
        under_way_[number].content = content;
    }
    struct Ended {
        TaskUploads &uploads;
        std::uint64_t number;
        ~Ended() { uploads.end_under_way(number); }
    } ended{*this, number};
    const std::int64_t start_us = monotonic_us();
    Sent sent = send_batch(task, number, annotations, logger, max_frame_time);
    nb::object failed = sent.failed;
    const size_t n_failed = nb::len(failed);
    if (!count_own_outcome(number))
        return; // counted by the stop that gave it up
    const Lost lost = n_failed == 0 ? Lost{} : lost_in(failed);
    {
        utils::MutexLock held(mutex_);
        (sent.confirmed ? not_uploaded_ : not_confirmed_) += lost;
    }
    nb::object latency = duration_from_us(monotonic_us() - start_us);
    if (n_failed == 0) {
        collector.attr("record_annotations_uploaded")(n, latency);
    } else {
        if (!failed.is(annotations))
            logger.attr("error")("failed to upload %d of %d annotations", n_failed, n,
                                 nb::arg("frame_time") = max_frame_time);
        // The annotations of a partly failed batch that the API stored count as uploaded.
        const size_t uploaded = n_failed < n ? n - n_failed : 0;
        collector.attr("record_annotations_failed")(n_failed, latency, nb::arg("uploaded_count") = uploaded);
    }
    // A prediction stored by the API, in a batch uploaded in full or in part.
    if (content.annotations > lost.annotations)
        task.attr("_at_least_one_prediction_uploaded").attr("set")();
}

void TaskUploads::end_under_way(std::uint64_t number) {
    utils::MutexLock held(mutex_);
    under_way_.erase(number);
    last_end_ = glue::monotonic_seconds();
    ++wakes_;
    changed_.notify_all();
}

nb::object get_annotations_batch_max_frame_time(nb::handle annotations) {
    std::optional<unsigned long long> max_ms;
    for (nb::handle annotation : annotations) {
        nb::object frames = annotation.attr("data").attr("frames");
        for (nb::handle frame : frames) {
            auto t = nb::cast<unsigned long long>(frame.attr("frame_info").attr("time"));
            if (!max_ms || t > *max_ms)
                max_ms = t;
        }
    }
    if (!max_ms)
        return nb::none();
    return duration_from_us(static_cast<std::int64_t>(*max_ms) * 1000);
}

} // namespace morvane_protocol::auto_annotation_task
