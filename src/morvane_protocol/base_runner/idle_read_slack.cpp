#include "morvane_protocol/base_runner/idle_read_slack.hpp"

#include <sys/prctl.h>

namespace morvane_protocol::base_runner::polling {

void IdleReadSlack::before_read() {
    started_ = glue::Clock::now();
    // A refused change (no such option on this kernel) leaves the default: the reads only wake more often.
    if (enabled_ && idle_ && !raised_)
        raised_ = prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kSlack.count()), 0, 0, 0) == 0;
}

void IdleReadSlack::after_read() {
    idle_ = glue::Clock::now() - started_ >= kIdleRead;
    if (raised_) {
        prctl(PR_SET_TIMERSLACK, 0UL, 0, 0, 0); // 0: back to the thread's default
        raised_ = false;
    }
}

} // namespace morvane_protocol::base_runner::polling
