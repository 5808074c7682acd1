// The messages of a runner's calls that wait to be sent, counted for the whole runner and for each call. No
// interpreter.
//
// gRPC sends a call's messages only as fast as the API reads them (flow control), and a runner's calls do not
// end when its loops move on: a call whose request side the runner has closed is kept until gRPC has sent its
// queued messages (lingering_calls.cpp). Without a bound over all of them, a model that yields faster than the
// API reads, item after item, leaves one call per item with its outputs queued, and the runner's memory and
// threads grow with the items. A message counts from the moment it is queued until gRPC has written it: gRPC
// asks a call's request iterator for its next message only once the previous one is written, so a message
// handed to gRPC still counts until the iterator is asked again (or its call ends).
//
// One call may hold only its share of the bound (the bound divided among the polling loops, never less than a
// minimum), so that a call whose client reads slowly, or not at all, holds back its own generator and not the
// others. Each call, and the whole runner, note when their messages last moved, so that one that stalls can be
// told (send_watch.cpp). gRPC tells a message's progress only as a whole (it asks for the next one once it has
// written it), so a large message is moving for as long as its size needs at the least rate that the runner's
// link is expected to carry (`min_bytes_per_second`), and stalls only once the stall time has passed after that.
//
// The loops wait for room (and the send watch for messages) on SendEvents (send_events.hpp): the change that
// brings about what a waiter waits for (a threshold crossed, the call's end) notifies it.
//
//     auto total = std::make_shared<SendBacklog>(1024, 64 << 20, /*shares=*/4, /*min_bytes_per_second=*/1 << 18);
//     auto call = std::make_shared<CallBacklog>(total);
//     call->queued(bytes);      // the polling loop, before it puts a message on the call's send queue
//     call->handed_out();       // gRPC's request thread, after it took a message from the queue
//     call->written();          // the same thread, when gRPC asks for the next message
//     call->ended();            // the call has ended: what it still held no longer counts
#pragma once

#include "glue/clock.hpp"
#include "morvane_protocol/base_runner/send_events.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace morvane_protocol::base_runner::polling {

class SendBacklog {
public:
    // The least that one call may hold, whatever the number of shares (and never more than the bound).
    static constexpr long long kMinShareMessages = 64;
    static constexpr long long kMinShareBytes = 1 << 20;

    // `min_bytes_per_second`: the least rate at which a message being written is taken to move (0: a message
    // moves only when it has been written).
    SendBacklog(long long max_messages, long long max_bytes, long long shares = 1, double min_bytes_per_second = 0)
        : max_messages_(max_messages), max_bytes_(max_bytes),
          share_messages_(share_of(max_messages, shares, kMinShareMessages)),
          share_bytes_(share_of(max_bytes, shares, kMinShareBytes)), min_bytes_per_second_(min_bytes_per_second) {}

    // At the bound: a streamed output waits before it is queued.
    bool full() const { return messages() >= max_messages_ || bytes() >= max_bytes_; }
    // How many times the backlog has drained to half, and come back within its bound: a waiter goes on once the
    // count has changed since it began to wait, also when other loops, which are running, have filled the backlog
    // again before it could look.
    std::uint64_t drains() const { return drains_.load(); }
    std::uint64_t withins() const { return withins_.load(); }
    // Beyond the bound: a loop takes no new work.
    bool exceeded() const { return messages() > max_messages_ || bytes() > max_bytes_; }
    // Half of the bound or less: a held-back output goes on.
    bool drained() const { return messages() <= max_messages_ / 2 && bytes() <= max_bytes_ / 2; }

    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    long long bytes() const { return bytes_.load(std::memory_order_relaxed); }
    long long max_messages() const { return max_messages_; }
    long long max_bytes() const { return max_bytes_; }
    // What one call may hold.
    long long share_messages() const { return share_messages_; }
    long long share_bytes() const { return share_bytes_; }

    void add(long long messages, long long bytes, glue::Clock::time_point now) {
        const long long had_messages = messages_.fetch_add(messages);
        const long long had_bytes = bytes_.fetch_add(bytes);
        // Messages that come to an empty backlog wait from now: an idle runner has nothing that stalls.
        const bool came = had_messages == 0 && messages > 0;
        if (came)
            waiting_since_.store(count(now), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A waiter is woken when what it waits for comes about: by the change that crosses the threshold (of the
        // two counts, the one crossed last sees the other below it already), not by every change after it.
        const bool was_drained = had_messages <= max_messages_ / 2 && had_bytes <= max_bytes_ / 2;
        const bool was_within = had_messages <= max_messages_ && had_bytes <= max_bytes_;
        unsigned what = came ? SendEvents::kRunnerMessages : 0u;
        if (!was_drained && drained()) {
            drains_.fetch_add(1);
            what |= SendEvents::kRunnerDrained;
        }
        if (!was_within && !exceeded()) {
            withins_.fetch_add(1);
            what |= SendEvents::kRunnerWithin;
        }
        if (what)
            SendEvents::get().notify(what);
    }
    // The least rate at which a message being written is taken to move, in bytes a second (0: none).
    double min_bytes_per_second() const { return min_bytes_per_second_; }
    // A message of one of the runner's calls was written.
    void written(glue::Clock::time_point now) { written_at_.store(count(now), std::memory_order_relaxed); }
    // Whether messages wait and none has been written for `stall` (nor since they began to wait).
    bool stalled(glue::Clock::time_point now, glue::Clock::duration stall) const {
        const auto since =
            std::max(written_at_.load(std::memory_order_relaxed), waiting_since_.load(std::memory_order_relaxed));
        return messages() > 0 && now - time_point(since) >= stall;
    }
    // Whether the runner has been reported unable to send: until a message is written after `now`.
    bool stuck() const { return stuck_.load(); }
    void set_stuck(bool stuck, glue::Clock::time_point now) {
        stuck_at_.store(count(now));
        stuck_.store(stuck);
    }
    bool written_since_stuck() const { return written_at_.load() > stuck_at_.load(); }

private:
    static long long share_of(long long bound, long long shares, long long least) {
        const long long n = std::max(shares, 1LL);
        return std::min(bound, std::max((bound + n - 1) / n, least));
    }

    const long long max_messages_;
    const long long max_bytes_;
    const long long share_messages_;
    const long long share_bytes_;
    const double min_bytes_per_second_;
    std::atomic<std::uint64_t> drains_{0};
    std::atomic<std::uint64_t> withins_{0};
    std::atomic<long long> messages_{0};
    std::atomic<long long> bytes_{0};
    static glue::Clock::rep count(glue::Clock::time_point t) { return t.time_since_epoch().count(); }
    static glue::Clock::time_point time_point(glue::Clock::rep c) {
        return glue::Clock::time_point(glue::Clock::duration(c));
    }

    std::atomic<glue::Clock::rep> written_at_{0};
    std::atomic<glue::Clock::rep> waiting_since_{0};
    std::atomic<bool> stuck_{false};
    std::atomic<glue::Clock::rep> stuck_at_{0};
};

// The part of a runner's backlog that one call holds.
class CallBacklog {
public:
    explicit CallBacklog(std::shared_ptr<SendBacklog> total) : total_(std::move(total)) {}
    ~CallBacklog() { ended(); }
    CallBacklog(const CallBacklog &) = delete;
    CallBacklog &operator=(const CallBacklog &) = delete;

    // A message of `bytes` is queued (the end-of-queue sentinel is not counted). Nothing is counted once the
    // call has ended: the message will never be sent.
    void queued(long long bytes) MORVANE_EXCLUDES(mutex_);
    // gRPC took the oldest queued message; it counts until it is written.
    void handed_out() MORVANE_EXCLUDES(mutex_);
    // The message handed out last has been written (gRPC asks for the next one, or ends the request side).
    void written() MORVANE_EXCLUDES(mutex_);
    // The call has ended: nothing it still holds counts any more, now or later.
    void ended() MORVANE_EXCLUDES(mutex_);

    // At the call's share: its next streamed output waits.
    bool full() const {
        return messages_.load(std::memory_order_relaxed) >= total_->share_messages() ||
               bytes_.load(std::memory_order_relaxed) >= total_->share_bytes();
    }
    // Half of the share or less: a held-back output goes on.
    bool drained() const {
        return messages_.load(std::memory_order_relaxed) <= total_->share_messages() / 2 &&
               bytes_.load(std::memory_order_relaxed) <= total_->share_bytes() / 2;
    }
    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    bool has_ended() const { return has_ended_.load(); }

    // What a stalled call held: the bytes of the message that gRPC was writing (0: none had begun), and the
    // time that its size was given at the runner's least rate before the stall time began.
    struct Stall {
        long long writing_bytes = 0;
        glue::Clock::duration size_time{};
    };
    // Whether the call holds messages none of which has moved for `stall` (a message being written moves for as
    // long as its size needs at the least rate, then the stall time begins); what it held, when it has stalled.
    std::optional<Stall> stalled(glue::Clock::time_point now, glue::Clock::duration stall)
        MORVANE_EXCLUDES(mutex_);

    // The id of the item whose outputs the call carries (for log lines); none before the item is known.
    void set_item(std::string item) MORVANE_EXCLUDES(mutex_);
    std::optional<std::string> item() MORVANE_EXCLUDES(mutex_);

private:
    // Adds to the call's counts and the runner's; with mutex_ held.
    void add(long long messages, long long bytes, glue::Clock::time_point now) MORVANE_REQUIRES(mutex_);
    // After a change that drained the call's share to half, or ended the call, without mutex_ held: wakes the
    // call's waiter for it, if any.
    void wake_waiter(bool drained_now, bool ended_now);

    std::shared_ptr<SendBacklog> total_;
    utils::Mutex mutex_;
    std::deque<long long> queued_ MORVANE_GUARDED_BY(mutex_); // sizes of the queued messages, oldest first
    std::optional<long long> handed_ MORVANE_GUARDED_BY(mutex_);
    bool ended_ MORVANE_GUARDED_BY(mutex_) = false;
    // Since when the call's messages have not moved: the last write, or the moment the first of them came.
    glue::Clock::time_point since_ MORVANE_GUARDED_BY(mutex_) = glue::Clock::now();
    std::optional<std::string> item_ MORVANE_GUARDED_BY(mutex_);
    bool drained_now_ MORVANE_GUARDED_BY(mutex_) = false; // the last change drained the share to half
    // What the call holds: changed under mutex_, read without it by the polling loop.
    std::atomic<long long> messages_{0};
    std::atomic<long long> bytes_{0};
    std::atomic<bool> has_ended_{false};
};

} // namespace morvane_protocol::base_runner::polling
