// A probe made on behalf of a task ends when the task is stopped: the task's start installs a check
// for the thread that runs the probe, and the probe asks it between its short waits.
#pragma once

#include <functional>

namespace morvane_protocol::utils::video_probe {

// Whether the probe running on this thread should end now. Called with the GIL held.
using StopCheck = std::function<bool()>;

inline thread_local const StopCheck *current_stop_check = nullptr;

// Installs `check` for the probes that the calling thread makes while the scope lasts.
class StopCheckScope {
public:
    explicit StopCheckScope(const StopCheck &check) : saved_(current_stop_check) { current_stop_check = &check; }
    ~StopCheckScope() { current_stop_check = saved_; }
    StopCheckScope(const StopCheckScope &) = delete;
    StopCheckScope &operator=(const StopCheckScope &) = delete;

private:
    const StopCheck *saved_;
};

} // namespace morvane_protocol::utils::video_probe
