#include "morvane_protocol/utils/auto_annotation_task/live_pacing.hpp"

#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"

namespace morvane_protocol::utils::auto_annotation_task::pacing {

std::int64_t frame_time_us(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den) {
    const double seconds = static_cast<double>(pts) * time_base_num / time_base_den;
    return micros_from_seconds(seconds);
}

LiveDelay::Action LiveDelay::on_frame(std::int64_t packet_us, std::int64_t frame_us) {
    std::int64_t process_us = 0;
    if (sync_) {
        process_us = packet_us - sync_->packet_us;
        const std::int64_t frame_duration_us = frame_us - sync_->frame_us;
        delay_us_ = process_us - frame_duration_us + sync_->delay_us;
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
