// The one place where the polling loops (and the send watch) wait for the send side of their calls. No
// interpreter.
//
// A loop waits for room in its share of the send backlog, for the end of the call that carried its last large
// output, or for room among the calls kept for the API to end them; the send watch waits for outputs to be
// queued. Each such wait is ended by an event on another thread: gRPC writes a message or ends a call, the API
// ends a kept call, the runner stops, an item is aborted, the interpreter exits. A waiter is listed here with what
// it waits for (and, for the events of one call or of one loop's calls, which call or loop) and waits on a
// condition variable of its own with the GIL released; the thread that makes an event wakes only the waiters
// that want it, and only when the event comes about (a threshold crossed, not every change after it). Waiters
// test, without the GIL, whether what they wait for holds; what only the interpreter can tell (the runner's stop
// flag, the recently aborted items) they look at with the GIL after a look(), which wakes every waiter.
//
// Lock order: a call's backlog (send_backlog.hpp) notifies with its own lock held, so `mutex` is taken after it;
// nothing takes another lock while it holds `mutex`.
//
//     SendEvents &events = SendEvents::get();
//     // listed for its scope:
//     SendEvents::Waiter waiter(events, SendEvents::kLoopDrained, /*call=*/nullptr, &loop);
//     glue::wait_until(SendEvents::mutex, waiter.cv, [&]() MORVANE_REQUIRES(SendEvents::mutex) { return
//     loop.drained(); }, deadline);
//     // on gRPC's thread, after the write that drained the loop's share:
//     events.notify(SendEvents::kLoopDrained, &loop);
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace morvane_protocol::base_runner::polling {

class SendEvents {
public:
    // What a waiter waits for.
    enum Want : unsigned {
        kCallEnded = 1 << 0,      // its call ended
        kLoopDrained = 1 << 1,    // what its loop's calls hold drained to half of the loop's share
        kLoopWithin = 1 << 2,     // what its loop's calls hold back within the loop's share
        kRunnerMessages = 1 << 3, // messages queued to a runner's empty backlog
        kKeptRoom = 1 << 4,       // room among the calls kept for the API to end them
    };
    static constexpr int kWants = 5;
    static constexpr unsigned kOfCall = kCallEnded;                 // notified for one call
    static constexpr unsigned kOfLoop = kLoopDrained | kLoopWithin; // notified for one loop's calls

    // The process's one instance (never destroyed: gRPC's threads may notify it until the process ends).
    static SendEvents &get();

    // Guards the list of waiters and what they want; waiters wait with it. One for the process,
    // as the instance is.
    static utils::Mutex mutex;

    // One waiting thread, listed for its scope (construct and destroy it without holding `mutex`).
    class Waiter {
    public:
        // `call`: the call whose events (kOfCall) it waits for; `loop`: the loop whose events (kOfLoop).
        Waiter(SendEvents &events, unsigned wants, const void *call = nullptr, const void *loop = nullptr)
            MORVANE_EXCLUDES(mutex);
        ~Waiter() MORVANE_EXCLUDES(mutex);
        Waiter(const Waiter &) = delete;
        Waiter &operator=(const Waiter &) = delete;

        // No longer waits for `wants` (the part has come about).
        void drop(unsigned wants) MORVANE_REQUIRES(mutex);
        // Waits for `wants` from now on.
        void add(unsigned wants) MORVANE_REQUIRES(mutex);

        std::condition_variable cv;

    private:
        friend class SendEvents;
        SendEvents &events_;
        unsigned wants_ MORVANE_GUARDED_BY(mutex) = 0;
        const void *const call_;
        const void *const loop_;
        Waiter *prev_ MORVANE_GUARDED_BY(mutex) = nullptr;
        Waiter *next_ MORVANE_GUARDED_BY(mutex) = nullptr;
    };

    // `what` came about (for kOfCall events: of the call `of`; for kOfLoop events: of the loop `of`; a notify
    // carries events of one kind of key): wakes the waiters that want it, if any. Call it after the change (it
    // orders that change before its test of the waiters, as a waiter's listing orders before its test of the
    // change).
    void notify(unsigned what, const void *of = nullptr) MORVANE_EXCLUDES(mutex);
    // Something happened that a waiter can tell only with the GIL (the runner's stop, an item's abort, the end of
    // the watch): every waiter wakes and looks.
    void look() MORVANE_EXCLUDES(mutex);
    // How many look() events there have been: a waiter that saw another count looks.
    std::uint64_t looks() const { return looks_.load(); }

private:
    SendEvents() = default;
    void count(unsigned wants, int delta) MORVANE_REQUIRES(mutex);

    Waiter *first_ MORVANE_GUARDED_BY(mutex) = nullptr;
    std::atomic<int> wanting_[kWants] = {}; // waiters by what they want: changed under mutex, read without it
    std::atomic<std::uint64_t> looks_{0};
};

} // namespace morvane_protocol::base_runner::polling
