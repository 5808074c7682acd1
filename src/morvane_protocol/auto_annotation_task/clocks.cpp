// The clocks of the task and the rounding of real seconds to microseconds.
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <chrono>
#include <cmath>

namespace aat {

std::int64_t seconds_to_us(double seconds) { return static_cast<std::int64_t>(std::nearbyint(seconds * 1e6)); }

std::int64_t monotonic_us() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(ns) / 1000.0));
}

} // namespace aat
