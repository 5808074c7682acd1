#include "morvane_protocol/utils/auto_annotation_task/live_pacing.hpp"

#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace morvane_protocol::utils::auto_annotation_task::pacing {

std::int64_t frame_time_us(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den) {
    const double seconds = static_cast<double>(pts) * time_base_num / time_base_den;
    // A time past 2^62 microseconds (146,000 years) is a damaged stream's, not a time of the stream; below it
    // the difference of any two frame times is a microsecond count as well.
    constexpr double kEnd = 4611686018427387904.0;
    const double us = std::nearbyint(seconds * 1e6);
    if (!(us > -kEnd && us < kEnd))
        throw std::overflow_error("a packet's presentation time is out of range");
    return static_cast<std::int64_t>(us);
}

LiveDelay::Action LiveDelay::on_frame(std::int64_t packet_us, std::int64_t frame_us) {
    std::int64_t process_us = 0;
    if (sync_) {
        process_us = packet_us - sync_->packet_us;
        // Taken wide: the frame times of a damaged stream may lie as far apart as their range allows, and a
        // delay past the range of its own reads as that range's end.
        const Micros frame_duration_us = static_cast<Micros>(frame_us) - sync_->frame_us;
        const Micros delay = process_us - frame_duration_us + sync_->delay_us;
        delay_us_ = static_cast<std::int64_t>(std::clamp<Micros>(delay, std::numeric_limits<std::int64_t>::min(),
                                                                 std::numeric_limits<std::int64_t>::max()));
    }
    if (!sync_ || process_us > sync_interval_us_)
        sync_ = SyncPoint{packet_us, frame_us, delay_us_};
    if (delay_us_ > stop_us_)
        return Action::Stop;
    if (delay_us_ > skip_us_)
        return Action::Skip;
    return Action::Process;
}

} // namespace morvane_protocol::utils::auto_annotation_task::pacing
