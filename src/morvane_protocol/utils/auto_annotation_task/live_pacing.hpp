// Arithmetic of a live stream's pacing: the time of each frame, and how far the task has fallen behind
// the stream, which decides whether a frame is processed, skipped or ends the task.
//
// Plain C++: no interpreter types, no locks. One frame sequence owns one LiveDelay.
#pragma once

#include <cstdint>
#include <optional>

namespace morvane_protocol::utils::auto_annotation_task::pacing {

// A packet's presentation time, pts * time_base_num / time_base_den seconds, in whole microseconds
// (the nearest one, halves to even). `time_base_den` is not 0. Throws std::overflow_error for a time of 2^62
// microseconds or more either way (a damaged stream's), so that two frame times are always apart by a count.
std::int64_t frame_time_us(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den);

// The delay of a live stream: the time spent since a sync point less the stream time that passed
// since it, plus the delay at the sync point. A sync point is taken at the first frame and again
// whenever more than the sync interval has passed since the last one.
class LiveDelay {
public:
    enum class Action { Process, Skip, Stop };

    LiveDelay(std::int64_t sync_interval_us, std::int64_t skip_us, std::int64_t stop_us)
        : sync_interval_us_(sync_interval_us), skip_us_(skip_us), stop_us_(stop_us) {}

    // Counts a frame of stream time `frame_us` read at `packet_us` (monotonic clock): Stop when the
    // delay exceeds the stop limit, Skip when it exceeds the skip limit, Process otherwise.
    Action on_frame(std::int64_t packet_us, std::int64_t frame_us);

    // The delay after the last frame counted (0 before the first).
    std::int64_t delay_us() const { return delay_us_; }

private:
    struct SyncPoint {
        std::int64_t packet_us, frame_us, delay_us;
    };

    std::int64_t sync_interval_us_, skip_us_, stop_us_;
    std::optional<SyncPoint> sync_;
    std::int64_t delay_us_ = 0;
};

} // namespace morvane_protocol::utils::auto_annotation_task::pacing
