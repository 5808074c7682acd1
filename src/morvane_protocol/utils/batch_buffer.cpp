/*
 * Seconds on the steady (monotonic) clock as a real number, unaffected by wall-clock changes.
 */
#include "morvane_protocol/utils/batch_buffer.hpp"

#include <chrono>

namespace utils::batching {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace utils::batching
