// The messages of a runner's calls that wait to be sent, counted for the whole runner, for each polling loop and
// for each call. No interpreter.
//
// gRPC sends a call's messages only as fast as the API reads them (flow control), and a runner's calls do not
// end when its loops move on: a call whose request side the runner has closed is kept until gRPC has sent its
// queued messages (lingering_calls.cpp). Without a bound over all of them, a model that yields faster than the
// API reads, item after item, leaves one call per item with its outputs queued, and the runner's memory and
// threads grow with the items. A message counts from the moment it is queued until gRPC has written it: gRPC
// asks a call's request iterator for its next message only once the previous one is written, so a message
// handed to gRPC still counts until the iterator is asked again (or its call ends).
//
// The bound is shared among the polling loops: what all the calls of one loop hold together (its current call and
// the calls of its earlier items that still send) may not go beyond the loop's share of it (the bound divided
// among the loops, never less than a minimum), so that calls whose client reads slowly, or not at all, hold back
// their own loops and not the others, however many loops there are: no loop waits for room that other loops hold.
// With the minimum, the loops' shares together may go beyond the bound (16 outputs and 256 KiB a loop, which a
// loop needs to keep its calls' outputs flowing: 128 loops may hold 2,048 outputs); what the runner holds stays
// bounded by the shares all the same. Each call,
// and the whole runner, note when their messages last moved, so that one that stalls can be told (send_watch.cpp).
// gRPC tells a message's progress only as a whole (it asks for the next one once it has written it), and the
// messages of all the calls on one connection share its bytes (SendLink): a large message is moving for as long as
// it and what shares the connection with it need at the least rate that the link is expected to carry
// (`min_bytes_per_second`), and stalls only once the stall time has passed after that, and only when the link
// has stopped too or carries the messages of other calls past it.
//
// The loops wait for room (and the send watch for messages) on SendEvents (send_events.hpp): the change that
// brings about what a waiter waits for (a threshold crossed, the call's end) notifies it.
//
//     auto total = std::make_shared<SendBacklog>(1024, 64 << 20, /*shares=*/4, /*min_bytes_per_second=*/1 << 18);
//     auto loop = std::make_shared<LoopBacklog>(total);  // one for each polling loop
//     auto call = std::make_shared<CallBacklog>(loop);   // one for each of its calls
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
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::base_runner::polling {

class SendWatch;

class SendBacklog {
public:
    // The least share of a loop, whatever the number of shares (and never more than the bound).
    static constexpr long long kMinShareMessages = 16;
    static constexpr long long kMinShareBytes = 256 << 10;

    // `shares`: the polling loops among which the bound is shared. `min_bytes_per_second`: the least rate at which
    // a message being written is taken to move (0: a message moves only when it has been written).
    SendBacklog(long long max_messages, long long max_bytes, long long shares = 1, double min_bytes_per_second = 0)
        : max_messages_(max_messages), max_bytes_(max_bytes),
          share_messages_(share_of(max_messages, shares, kMinShareMessages)),
          share_bytes_(share_of(max_bytes, shares, kMinShareBytes)), min_bytes_per_second_(min_bytes_per_second) {}

    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    long long bytes() const { return bytes_.load(std::memory_order_relaxed); }
    long long max_messages() const { return max_messages_; }
    long long max_bytes() const { return max_bytes_; }
    // What the calls of one loop may hold.
    long long share_messages() const { return share_messages_; }
    long long share_bytes() const { return share_bytes_; }

    void add(long long messages, long long bytes, glue::Clock::time_point now) {
        const long long had_messages = messages_.fetch_add(messages);
        bytes_.fetch_add(bytes);
        // Messages that come to an empty backlog wait from now: an idle runner has nothing that stalls.
        if (had_messages == 0 && messages > 0) {
            waiting_since_.store(count(now), std::memory_order_relaxed);
            SendEvents::get().notify(SendEvents::kRunnerMessages);
        }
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

// The messages in flight on one connection (the calls made on one channel): gRPC writes the messages of the
// calls that share it in turn, so a message moves as fast as the link carries its bytes and those of the others,
// and the link as a whole moves while any of its messages is written. A message is in flight from the moment
// gRPC takes it until it has been written (or its call ended). No interpreter.
class SendLink {
public:
    // What the watch sees of the link at one look.
    struct Look {
        std::vector<long long> sizes; // of the messages in flight, ascending
        std::vector<long long> below; // below[i]: the bytes of sizes[0..i)
        long long writes = 0;         // messages written on the link so far
        // Up to when the link has moved: it began to carry messages then, and each byte written since has moved
        // it on by the time the byte needs at the least rate, up to the time of the write.
        glue::Clock::time_point moved{};
        long long count() const { return static_cast<long long>(sizes.size()); }
        long long bytes() const { return sizes.empty() ? 0 : below.back() + sizes.back(); }
        // The bytes that the link carries while a message of `size` bytes in flight on it gets through, each
        // message given an equal turn: every message in flight, at most `size` bytes of each.
        long long shared(long long size) const;
    };

    // `min_bytes_per_second`: the least rate at which the link is taken to move.
    explicit SendLink(double min_bytes_per_second) : rate_(min_bytes_per_second) {}

    // gRPC took a message of `bytes` to write.
    void began(long long bytes, glue::Clock::time_point now) MORVANE_EXCLUDES(mutex_);
    // The message has been written (`written`), or its call ended before.
    void finished(long long bytes, bool written, glue::Clock::time_point now) MORVANE_EXCLUDES(mutex_);
    long long writes() const { return writes_.load(); }
    long long count() MORVANE_EXCLUDES(mutex_);
    Look look() MORVANE_EXCLUDES(mutex_);

private:
    const double rate_;
    utils::Mutex mutex_;
    std::multiset<long long> sizes_ MORVANE_GUARDED_BY(mutex_);
    glue::Clock::time_point moved_ MORVANE_GUARDED_BY(mutex_){};
    std::atomic<long long> writes_{0};
};

// What the calls of one polling loop hold together, within the loop's share of the runner's bound. Changed by the
// loop's calls (on gRPC's threads and the loop's), read without a lock.
class LoopBacklog {
public:
    explicit LoopBacklog(std::shared_ptr<SendBacklog> total) : total_(std::move(total)) {}

    SendBacklog &total() const { return *total_; }
    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    long long bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // At the share: the loop's next streamed output waits.
    bool full() const { return messages() >= total_->share_messages() || bytes() >= total_->share_bytes(); }
    // Beyond the share: the loop takes no new item.
    bool exceeded() const { return messages() > total_->share_messages() || bytes() > total_->share_bytes(); }
    // Half of the share or less: a held-back output goes on.
    bool drained() const {
        return messages() <= total_->share_messages() / 2 && bytes() <= total_->share_bytes() / 2;
    }
    // How many times the loop's calls have drained to half, and come back within the share: a waiter goes on once
    // the count has changed since it began to wait, also when the loop's other calls have been given more to hold
    // before it could look.
    std::uint64_t drains() const { return drains_.load(); }
    std::uint64_t withins() const { return withins_.load(); }

    // Adds to the loop's counts and the runner's, and wakes the loop's waiter when the change crosses what it
    // waits for.
    void add(long long messages, long long bytes, glue::Clock::time_point now) {
        const long long had_messages = messages_.fetch_add(messages);
        const long long had_bytes = bytes_.fetch_add(bytes);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const long long share_messages = total_->share_messages(), share_bytes = total_->share_bytes();
        // A waiter is woken when what it waits for comes about: by the change that crosses the threshold (of the
        // two counts, the one crossed last sees the other below it already), not by every change after it.
        const bool was_drained = had_messages <= share_messages / 2 && had_bytes <= share_bytes / 2;
        const bool was_within = had_messages <= share_messages && had_bytes <= share_bytes;
        unsigned what = 0;
        if (!was_drained && drained()) {
            drains_.fetch_add(1);
            what |= SendEvents::kLoopDrained;
        }
        if (!was_within && !exceeded()) {
            withins_.fetch_add(1);
            what |= SendEvents::kLoopWithin;
        }
        total_->add(messages, bytes, now);
        if (what)
            SendEvents::get().notify(what, this);
    }

private:
    std::shared_ptr<SendBacklog> total_;
    std::atomic<long long> messages_{0};
    std::atomic<long long> bytes_{0};
    std::atomic<std::uint64_t> drains_{0};
    std::atomic<std::uint64_t> withins_{0};
};

// The part of a loop's backlog that one of its calls holds.
class CallBacklog {
public:
    explicit CallBacklog(std::shared_ptr<LoopBacklog> loop) : loop_(std::move(loop)) {}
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
    // The connection that carries the call (before gRPC takes its first message).
    void set_link(std::shared_ptr<SendLink> link) MORVANE_EXCLUDES(mutex_);
    SendLink *link() MORVANE_EXCLUDES(mutex_);

    LoopBacklog &loop() const { return *loop_; }
    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    bool has_ended() const { return has_ended_.load(); }

    // What a stalled call held: the bytes of the message that gRPC was writing (0: none had begun), the bytes
    // that the link had to carry with it (its own and its share of the others'), and the time that these were
    // given at the runner's least rate before the stall time began.
    struct Stall {
        long long writing_bytes = 0;
        long long shared_bytes = 0;
        glue::Clock::duration size_time{};
    };
    // Whether the call holds messages none of which has moved for `stall` after the time that the message being
    // written and its share of the link need at the least rate, while its link has not moved for as long either
    // (or carried the messages of other calls past it); what it held, when it has stalled. `link`: the look
    // at the call's link (none: the call is its own link).
    std::optional<Stall> stalled(glue::Clock::time_point now, glue::Clock::duration stall,
                                 const SendLink::Look *link = nullptr) MORVANE_EXCLUDES(mutex_);

    // The id of the item whose outputs the call carries (for log lines); none before the item is known.
    void set_item(std::string item) MORVANE_EXCLUDES(mutex_);
    std::optional<std::string> item() MORVANE_EXCLUDES(mutex_);

private:
    friend class SendWatch; // which names mutex_ in its lock order

    // Adds to the call's counts, its loop's and the runner's.
    void add(long long messages, long long bytes, glue::Clock::time_point now) MORVANE_REQUIRES(mutex_);
    // The call's messages move from `now` on: its stall clock starts again, with what its link holds then.
    void restart(glue::Clock::time_point now) MORVANE_REQUIRES(mutex_);

    std::shared_ptr<LoopBacklog> loop_;
    // Taken before SendEvents::mutex: a change notifies the waiters with it held.
    utils::Mutex mutex_ MORVANE_ACQUIRED_BEFORE(SendEvents::mutex);
    std::deque<long long> queued_ MORVANE_GUARDED_BY(mutex_); // sizes of the queued messages, oldest first
    std::optional<long long> handed_ MORVANE_GUARDED_BY(mutex_);
    bool ended_ MORVANE_GUARDED_BY(mutex_) = false;
    // Since when the call's messages have not moved: the last write, or the moment the first of them came.
    glue::Clock::time_point since_ MORVANE_GUARDED_BY(mutex_) = glue::Clock::now();
    std::optional<std::string> item_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<SendLink> link_ MORVANE_GUARDED_BY(mutex_);
    // Since `since_`: the link's writes then, the messages in flight on it then (which may finish before the
    // call's own without passing it), and the most that the link has had to carry with the call's message at the
    // watch's looks (in messages, and in bytes as SendLink::Look::shared counts them).
    long long writes_then_ MORVANE_GUARDED_BY(mutex_) = 0;
    long long ahead_then_ MORVANE_GUARDED_BY(mutex_) = 0;
    long long most_messages_ MORVANE_GUARDED_BY(mutex_) = 0;
    long long most_shared_ MORVANE_GUARDED_BY(mutex_) = 0;
    // What the call holds: changed under mutex_, read without it by the polling loop.
    std::atomic<long long> messages_{0};
    std::atomic<long long> bytes_{0};
    std::atomic<bool> has_ended_{false};
};

} // namespace morvane_protocol::base_runner::polling
