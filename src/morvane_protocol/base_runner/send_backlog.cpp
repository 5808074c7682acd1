// The messages of a runner's calls that wait to be sent. No interpreter.
#include "morvane_protocol/base_runner/send_backlog.hpp"

namespace base_runner::polling {

void CallBacklog::queued(long long bytes) {
    utils::MutexLock lock(mutex_);
    if (ended_)
        return;
    queued_.push_back(bytes);
    total_->add(1, bytes);
}

void CallBacklog::handed_out() {
    utils::MutexLock lock(mutex_);
    if (ended_ || queued_.empty())
        return;
    if (handed_) // not written, yet gRPC takes another: it no longer holds the first
        total_->add(-1, -*handed_);
    handed_ = queued_.front();
    queued_.pop_front();
}

void CallBacklog::written() {
    utils::MutexLock lock(mutex_);
    if (ended_ || !handed_)
        return;
    total_->add(-1, -*handed_);
    handed_.reset();
}

void CallBacklog::ended() {
    utils::MutexLock lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    long long messages = 0, bytes = 0;
    for (long long size : queued_) {
        ++messages;
        bytes += size;
    }
    queued_.clear();
    if (handed_) {
        ++messages;
        bytes += *handed_;
        handed_.reset();
    }
    total_->add(-messages, -bytes);
}

} // namespace base_runner::polling
