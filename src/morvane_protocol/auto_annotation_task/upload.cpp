// The upload of one batch: batches released by the batcher go to the task's upload pool (hand_over.cpp),
// whose one worker uploads them through the client (upload_calls.cpp), resets the watchdog, paces live
// streams and counts. At the task's end (finish_uploads, upload_end.cpp) the batch in hand and the queued
// batches are uploaded until the stop's deadline; what is left then is given up and counted.
#include "morvane_protocol/auto_annotation_task/upload.hpp"
#include "glue/checks.hpp"

namespace auto_annotation_task {

using glue::truthy;

namespace uploads {

namespace {

nb::str lost_text(std::size_t count) {
    if (count == 1)
        return nb::str("1 annotation was not uploaded.");
    return nb::str("{} annotations were not uploaded.").format(count);
}

// The number of annotations that come from predictions (those that are not notices).
size_t predictions(nb::handle annotations) {
    nb::str key("runner_notice");
    size_t count = 0;
    for (nb::handle annotation : annotations) {
        nb::object metadata = annotation.attr("data").attr("metadata");
        int is_notice = glue::check(PySequence_Contains(metadata.ptr(), key.ptr()));
        count += is_notice == 0;
    }
    return count;
}

} // namespace

void tell_losses_in_final_notice(TaskState &st, nb::handle annotations) {
    if (st.annotations_lost == 0)
        return;
    nb::str key("runner_notice");
    nb::str details_key("details");
    for (nb::handle annotation : annotations) {
        nb::object metadata = annotation.attr("data").attr("metadata");
        if (glue::check(PySequence_Contains(metadata.ptr(), key.ptr())) != 1)
            continue;
        nb::object notice = metadata[key];
        if (!notice.equal(nb::str("task-completed")) && !notice.equal(nb::str("task-failed")))
            continue;
        nb::str text = lost_text(st.annotations_lost);
        if (glue::check(PySequence_Contains(metadata.ptr(), details_key.ptr())) == 1) {
            nb::str details(metadata[details_key]);
            if (details.equal(nb::str("All predicted annotations failed.")))
                continue;
            // Its own sentence, after details that may not end with a full stop ("... for 0:00:05").
            nb::str stripped(details.attr("rstrip")());
            std::string said = nb::cast<std::string>(stripped);
            const bool ended = !said.empty() && (said.back() == '.' || said.back() == '!' || said.back() == '?');
            text = nb::str(ended ? "{} {}" : "{}. {}").format(stripped, text);
        }
        metadata[details_key] = text;
    }
}

bool show_log(nb::handle logger) {
    return truthy(logger.attr("isEnabledFor")(10));
}

void upload(nb::handle self, nb::handle annotations) {
    TaskState &st = state(self);
    nb::object logger = self.attr("logger");
    nb::object max_frame_time = get_annotations_batch_max_frame_time(annotations);
    const size_t n = nb::len(annotations);
    logger.attr("info")("uploading batch of %d annotations", n, nb::arg("frame_time") = max_frame_time);
    nb::object controller = self.attr("frame_drop_chance_controller");
    nb::object collector = self.attr("metrics_collector");
    if (!controller.is_none()) {
        nb::object chance = controller.attr("adjust")();
        if (!chance.is_none())
            collector.attr("update_frame_drop_chance")(chance);
    }
    tell_losses_in_final_notice(st, annotations);
    // Under way from here on: a stop that no longer waits for it counts it as not uploaded itself.
    std::uint64_t number;
    {
        auto lock = lock_released(st.upload_mutex);
        number = ++st.last_upload_number;
        st.uploads_under_way[number].annotations = n;
    }
    struct Ended {
        TaskState &st;
        std::uint64_t number;
        ~Ended() {
            {
                std::lock_guard<std::mutex> lock(st.upload_mutex);
                st.uploads_under_way.erase(number);
            }
            st.upload_cv.notify_all();
        }
    } ended{st, number};
    const std::int64_t start_us = monotonic_us();
    nb::object failed = send_batch(self, st, annotations, logger, max_frame_time);
    {
        auto lock = lock_released(st.upload_mutex);
        TaskState::UploadUnderWay &under_way = st.uploads_under_way[number];
        if (under_way.state == TaskState::UploadUnderWay::State::given_up)
            return; // counted by the stop that gave it up
        under_way.state = TaskState::UploadUnderWay::State::counting;
    }
    nb::object latency = duration_from_us(monotonic_us() - start_us);
    const size_t n_failed = nb::len(failed);
    if (n_failed == 0) {
        collector.attr("record_annotations_uploaded")(n, latency);
    } else {
        st.annotations_lost += n_failed;
        if (!failed.is(annotations))
            logger.attr("error")("failed to upload %d of %d annotations", n_failed, n,
                                 nb::arg("frame_time") = max_frame_time);
        // The annotations of a partly failed batch that the API stored count as uploaded.
        const size_t uploaded = n_failed < n ? n - n_failed : 0;
        collector.attr("record_annotations_failed")(n_failed, latency, nb::arg("uploaded_count") = uploaded);
    }
    // A prediction stored by the API, in a batch uploaded in full or in part.
    if (predictions(annotations) > (n_failed == 0 ? 0 : predictions(failed)))
        self.attr("_at_least_one_prediction_uploaded").attr("set")();
}

} // namespace uploads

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

} // namespace auto_annotation_task
