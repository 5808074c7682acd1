// The messages of a runner's calls that wait to be sent, counted for the whole runner. No interpreter.
//
// gRPC sends a call's messages only as fast as the API reads them (flow control), and a runner's calls do not
// end when its loops move on: a call whose request side the runner has closed is kept until gRPC has sent its
// queued messages (lingering_calls.cpp). Without a bound over all of them, a model that yields faster than the
// API reads, item after item, leaves one call per item with its outputs queued, and the runner's memory and
// threads grow with the items. A message counts from the moment it is queued until gRPC has written it: gRPC
// asks a call's request iterator for its next message only once the previous one is written, so a message
// handed to gRPC still counts until the iterator is asked again (or its call ends).
//
//     auto total = std::make_shared<SendBacklog>(1024, 64 << 20);
//     auto call = std::make_shared<CallBacklog>(total);
//     call->queued(bytes);      // the polling loop, before it puts a message on the call's send queue
//     call->handed_out();       // gRPC's request thread, after it took a message from the queue
//     call->written();          // the same thread, when gRPC asks for the next message
//     call->ended();            // the call has ended: what it still held no longer counts
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

namespace base_runner::polling {

class SendBacklog {
public:
    SendBacklog(long long max_messages, long long max_bytes)
        : max_messages_(max_messages), max_bytes_(max_bytes) {}

    // At the bound: a streamed output waits before it is queued.
    bool full() const { return messages() >= max_messages_ || bytes() >= max_bytes_; }
    // Beyond the bound: a loop takes no new work.
    bool exceeded() const { return messages() > max_messages_ || bytes() > max_bytes_; }
    // Half of the bound or less: a held-back output goes on.
    bool drained() const { return messages() <= max_messages_ / 2 && bytes() <= max_bytes_ / 2; }

    long long messages() const { return messages_.load(std::memory_order_relaxed); }
    long long bytes() const { return bytes_.load(std::memory_order_relaxed); }
    long long max_messages() const { return max_messages_; }
    long long max_bytes() const { return max_bytes_; }

    void add(long long messages, long long bytes) {
        messages_.fetch_add(messages, std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }

private:
    const long long max_messages_;
    const long long max_bytes_;
    std::atomic<long long> messages_{0};
    std::atomic<long long> bytes_{0};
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

private:
    std::shared_ptr<SendBacklog> total_;
    utils::Mutex mutex_;
    std::deque<long long> queued_ MORVANE_GUARDED_BY(mutex_); // sizes of the queued messages, oldest first
    std::optional<long long> handed_ MORVANE_GUARDED_BY(mutex_);
    bool ended_ MORVANE_GUARDED_BY(mutex_) = false;
};

} // namespace base_runner::polling
