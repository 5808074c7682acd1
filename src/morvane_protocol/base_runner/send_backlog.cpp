// The messages of a runner's calls that wait to be sent. No interpreter.
#include "morvane_protocol/base_runner/send_backlog.hpp"

#include <iterator>

namespace morvane_protocol::base_runner::polling {

namespace {

// gRPC gives the streams of a connection their turns at the link a frame at a time (16 KiB at most).
constexpr long long kTurnBytes = 16 << 10;
// Messages of other calls that may be written past a call's message before it is taken to have stopped, beyond
// those that equal turns allow: what the connection's socket takes at once, and the order in which gRPC's threads
// (which a loaded machine may keep waiting) report the messages they take and write.
constexpr long long kPassedSlack = 64;

glue::Clock::duration seconds(double s) {
    return std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(s));
}

} // namespace

long long SendLink::Look::shared(long long size) const {
    const auto from = std::lower_bound(sizes.begin(), sizes.end(), size);
    const auto k = static_cast<size_t>(std::distance(sizes.begin(), from));
    const long long smaller = k == 0 ? 0 : below[k - 1] + sizes[k - 1];
    return smaller + static_cast<long long>(sizes.size() - k) * size;
}

void SendLink::began(long long bytes, glue::Clock::time_point now) {
    utils::MutexLock lock(mutex_);
    if (sizes_.empty())
        moved_ = now; // an idle link has nothing that stalls: it moves from now
    sizes_.insert(bytes);
}

void SendLink::finished(long long bytes, bool written, glue::Clock::time_point now) {
    utils::MutexLock lock(mutex_);
    if (auto at = sizes_.find(bytes); at != sizes_.end())
        sizes_.erase(at);
    if (written) {
        // Each byte written keeps the link moving for the time it needs at the least rate: a link that carries
        // its messages slower than that falls behind, whatever the number of its writes.
        moved_ = rate_ > 0 ? std::min(now, moved_ + seconds(static_cast<double>(bytes) / rate_)) : now;
        writes_.fetch_add(1);
    }
}

long long SendLink::count() {
    utils::MutexLock lock(mutex_);
    return static_cast<long long>(sizes_.size());
}

SendLink::Look SendLink::look() {
    Look seen;
    {
        utils::MutexLock lock(mutex_);
        seen.sizes.assign(sizes_.begin(), sizes_.end());
        seen.moved = moved_;
        seen.writes = writes_.load();
    }
    seen.below.reserve(seen.sizes.size());
    long long sum = 0;
    for (long long size : seen.sizes) {
        seen.below.push_back(sum);
        sum += size;
    }
    return seen;
}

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
        restart(now); // the first message that waits: the call's stall clock starts
    queued_.push_back(bytes);
    add(1, bytes, now);
}

void CallBacklog::handed_out() {
    utils::MutexLock lock(mutex_);
    if (ended_ || queued_.empty())
        return;
    const auto now = glue::Clock::now();
    if (handed_) { // not written, yet gRPC takes another: it no longer holds the first
        if (link_)
            link_->finished(*handed_, false, now);
        add(-1, -*handed_, now);
    }
    handed_ = queued_.front();
    queued_.pop_front();
    if (link_)
        link_->began(*handed_, now);
    restart(now);
}

void CallBacklog::written() {
    utils::MutexLock lock(mutex_);
    if (ended_ || !handed_)
        return;
    const auto now = glue::Clock::now();
    if (link_)
        link_->finished(*handed_, true, now);
    loop_->total().written(now);
    add(-1, -*handed_, now);
    handed_.reset();
    restart(now);
}

void CallBacklog::restart(glue::Clock::time_point now) {
    since_ = now;
    writes_then_ = link_ ? link_->writes() : 0;
    ahead_then_ = link_ ? link_->count() - (handed_ ? 1 : 0) : 0;
    most_messages_ = 0;
    most_shared_ = handed_ ? *handed_ : 0;
}

void CallBacklog::set_link(std::shared_ptr<SendLink> link) {
    utils::MutexLock lock(mutex_);
    link_ = std::move(link);
}

SendLink *CallBacklog::link() {
    utils::MutexLock lock(mutex_);
    return link_.get();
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
            if (link_)
                link_->finished(*handed_, false, glue::Clock::now());
            handed_.reset();
        }
        add(-messages, -bytes, glue::Clock::now());
    }
    SendEvents::get().notify(SendEvents::kCallEnded, this);
}

std::optional<CallBacklog::Stall> CallBacklog::stalled(glue::Clock::time_point now, glue::Clock::duration stall,
                                                       const SendLink::Look *link) {
    utils::MutexLock lock(mutex_);
    if (ended_ || (!handed_ && queued_.empty()))
        return std::nullopt;
    const long long own = handed_ ? *handed_ : 0;
    if (link) {
        most_messages_ = std::max(most_messages_, link->count());
        most_shared_ = std::max(most_shared_, link->shared(own));
    }
    Stall held;
    held.writing_bytes = own;
    held.shared_bytes = std::max(most_shared_, own);
    const double rate = loop_->total().min_bytes_per_second();
    if (rate > 0)
        held.size_time = seconds(static_cast<double>(held.shared_bytes) / rate);
    if (now - since_ < held.size_time + stall)
        return std::nullopt;
    if (!link)
        return held;
    // The call's messages have not moved; nor has the link since it last wrote a message, for the time that what
    // it holds needs at the least rate and the stall time: it stopped, and the call with it.
    const auto link_time = rate > 0 ? seconds(static_cast<double>(link->bytes()) / rate) : glue::Clock::duration{};
    if (now - link->moved >= link_time + stall)
        return held;
    // Or the link moves, but carries the messages of other calls past the call's: messages that gRPC took after
    // it have been written, more than equal turns at the link allow while it waits its own turns. Its bytes
    // stopped (the API does not read the call); the link's did not.
    const long long turns = own / kTurnBytes + 2;
    const long long passed = link->writes - writes_then_ - ahead_then_;
    if (passed > std::max(most_messages_, 1LL) * turns + kPassedSlack)
        return held;
    return std::nullopt;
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
