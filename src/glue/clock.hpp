// The package's one monotonic clock: glue::Clock (the steady clock) and its readings in seconds and in
// microseconds. Includes no interpreter header, so that pure C++ reads the same clock as the waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvane_protocol::glue {

using Clock = std::chrono::steady_clock;

// Seconds on the monotonic clock (from an arbitrary origin).
inline double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Microseconds on the monotonic clock (from an arbitrary origin), rounded to the nearest.
inline std::int64_t monotonic_us() {
    return std::chrono::round<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

} // namespace morvane_protocol::glue
