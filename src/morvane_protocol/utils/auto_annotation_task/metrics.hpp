// What the sources of the metrics module (morvane_protocol.utils.auto_annotation_task.metrics) share.
//
//   metrics.cpp            the module body: its settings and the bindings of the three classes
//   metrics_record.cpp     TaskMetrics, the native value record of one reporting interval; its durations are
//                          read and written as datetime.timedelta values and its wall-clock times as
//                          datetime.datetime values
//   metrics_collector.cpp  MetricsCollector: fills the live record under its own mutex and hands out copies
//   metrics_uploader.cpp   MetricsUploader: sends a copy to the API at a fixed interval from a daemon thread
//                          of the interpreter
#pragma once

#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace morvane_protocol::utils::auto_annotation_task::metrics {

// The module object of the latest load: its names are read at use time (g_module.attr), so that what
// tests patch there takes effect.
extern glue::ProcessRef g_module;

// Integer fields, in record order (the two queue sizes come after the six timing statistics).
enum IntField {
    kFramesProcessed,
    kFramesDropped,
    kFramesSkipped,
    kAnnotationsUploaded,
    kAnnotationsFailed,
    kAnnotationsDropped,
    kBatchesUploaded,
    kBatchesFailed,
    kBatchesDropped,
    kUploadQueueSize,
    kUploadInProgressSize,
    kIntFieldCount
};
inline constexpr int kCounterCount = kBatchesDropped + 1;

// Optional duration fields.
enum DurationField {
    kAvgUploadLatency,
    kMaxUploadLatency,
    kLastUploadLatency,
    kAvgStreamDelay,
    kMaxStreamDelay,
    kLastStreamDelay,
    kStartFrameTime,
    kEndFrameTime,
    kDurationFieldCount
};

enum TimeField { kStartTime, kEndTime, kTimeFieldCount };

struct Record {
    std::array<std::int64_t, kIntFieldCount> ints{};
    std::array<std::optional<Micros>, kDurationFieldCount> durations{};
    double current_frame_drop_chance = 0.0;
    // Each a datetime.datetime, or null for none (datetimes hold no references, so no cycles).
    std::array<nanobind::object, kTimeFieldCount> times{};
};

// The six timing statistics with their text and message properties, in declared order. `name` is both the
// record's field and the field of the uploaded metrics message.
struct TimingSpec {
    const char *name;
    const char *str_name;
    const char *proto_name;
    int index;
};
inline constexpr std::array<TimingSpec, 6> kTimings{{
    {"avg_upload_latency", "avg_upload_latency_str", "avg_upload_latency_proto", kAvgUploadLatency},
    {"max_upload_latency", "max_upload_latency_str", "max_upload_latency_proto", kMaxUploadLatency},
    {"last_upload_latency", "last_upload_latency_str", "last_upload_latency_proto", kLastUploadLatency},
    {"avg_stream_delay", "avg_stream_delay_str", "avg_stream_delay_proto", kAvgStreamDelay},
    {"max_stream_delay", "max_stream_delay_str", "max_stream_delay_proto", kMaxStreamDelay},
    {"last_stream_delay", "last_stream_delay_str", "last_stream_delay_proto", kLastStreamDelay},
}};

// An int argument as a 64-bit count; TypeError names the argument when it is no int.
std::int64_t to_int(nanobind::handle value, const char *name);

void bind_record(nanobind::module_ &m);
void bind_collector(nanobind::module_ &m);
void bind_uploader(nanobind::module_ &m);

} // namespace morvane_protocol::utils::auto_annotation_task::metrics
