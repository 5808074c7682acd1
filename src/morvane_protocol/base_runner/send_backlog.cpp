// The messages of a runner's calls that wait to be sent. No interpreter.
#include "morvane_protocol/base_runner/send_backlog.hpp"

namespace morvane_protocol::base_runner::polling {

void CallBacklog::add(long long messages, long long bytes, glue::Clock::time_point now) {
    messages_.store(messages_.load(std::memory_order_relaxed) + messages, std::memory_order_relaxed);
    bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    loop_->add(messages, bytes, now);
}

void CallBacklog::queued(long long bytes) {
    utils::MutexLock lock(mutex_);
    if (ended_)
        return;
    const auto now = glue::Clock::now();
    if (queued_.empty() && !handed_)
        since_ = now; // the first message that waits: the call's stall clock starts
    queued_.push_back(bytes);
    add(1, bytes, now);
}

void CallBacklog::handed_out() {
    utils::MutexLock lock(mutex_);
    if (ended_ || queued_.empty())
        return;
    const auto now = glue::Clock::now();
    if (handed_) // not written, yet gRPC takes another: it no longer holds the first
        add(-1, -*handed_, now);
    handed_ = queued_.front();
    queued_.pop_front();
    since_ = now;
}

void CallBacklog::written() {
    utils::MutexLock lock(mutex_);
    if (ended_ || !handed_)
        return;
    const auto now = glue::Clock::now();
    since_ = now;
    loop_->total().written(now);
    add(-1, -*handed_, now);
    handed_.reset();
}

void CallBacklog::ended() {
    {
        utils::MutexLock lock(mutex_);
        if (ended_)
            return;
        ended_ = true;
        has_ended_.store(true);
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
        add(-messages, -bytes, glue::Clock::now());
    }
    SendEvents::get().notify(SendEvents::kCallEnded, this);
}

std::optional<CallBacklog::Stall> CallBacklog::stalled(glue::Clock::time_point now, glue::Clock::duration stall) {
    utils::MutexLock lock(mutex_);
    if (ended_ || (!handed_ && queued_.empty()))
        return std::nullopt;
    Stall held;
    if (handed_) {
        held.writing_bytes = *handed_;
        if (const double rate = loop_->total().min_bytes_per_second(); rate > 0)
            held.size_time = std::chrono::duration_cast<glue::Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(*handed_) / rate));
    }
    if (now - since_ < held.size_time + stall)
        return std::nullopt;
    return held;
}

void CallBacklog::set_item(std::string item) {
    utils::MutexLock lock(mutex_);
    item_ = std::move(item);
}

std::optional<std::string> CallBacklog::item() {
    utils::MutexLock lock(mutex_);
    return item_;
}

} // namespace morvane_protocol::base_runner::polling
