// The one place where the polling loops (and the send watch) wait for the send side of their calls. No
// interpreter.
//
// A loop waits for room in its call's share of the send backlog or in the runner's, for the end of the call that
// carried its last large output, or for room among the calls kept for the API to end them; the send watch waits
// for outputs to be queued. Each such wait is ended by an event on another thread: gRPC writes a message or ends a
// call, the API ends a kept call, the runner stops, an item is aborted, the interpreter exits. A waiter is listed
// here with what it waits for (and, for the events of one call, which call) and waits on a condition variable of
// its own with the GIL released; the thread that makes an event wakes only the waiters that want it, and only
// when the event comes about (a threshold crossed, not every change after it). Waiters test, without the GIL,
// whether what they wait for holds; what only the interpreter can tell (the runner's stop flag, the recently
// aborted items) they look at with the GIL after a look(), which wakes every waiter.
//
//     SendEvents &events = SendEvents::get();
//     SendEvents::Waiter waiter(events, SendEvents::kCallDrained, &call);    // listed for its scope
//     glue::wait_until(events.mutex, waiter.cv, [&] { return call.drained(); }, deadline);
//     // on gRPC's thread, after the write that drained the call's share:
//     events.notify(SendEvents::kCallDrained, &call);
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
        kCallDrained = 1 << 0,    // its call's share of the send backlog drained to half (or the call ended)
        kCallEnded = 1 << 1,      // its call ended
        kRunnerDrained = 1 << 2,  // the runner's send backlog drained to half
        kRunnerWithin = 1 << 3,   // the runner's send backlog back within its bound
        kRunnerMessages = 1 << 4, // messages queued to a runner's empty backlog
        kKeptRoom = 1 << 5,       // room among the calls kept for the API to end them
    };
    static constexpr int kWants = 6;
    static constexpr unsigned kOfCall = kCallDrained | kCallEnded;

    // The process's one instance (never destroyed: gRPC's threads may notify it until the process ends).
    static SendEvents &get();

    // Guards the list of waiters and what they want; waiters wait with it.
    utils::Mutex mutex;

    // One waiting thread, listed for its scope (construct and destroy it without holding `mutex`).
    class Waiter {
    public:
        // `call`: the call whose events (kOfCall) it waits for.
        Waiter(SendEvents &events, unsigned wants, const void *call = nullptr);
        ~Waiter();
        Waiter(const Waiter &) = delete;
        Waiter &operator=(const Waiter &) = delete;

        // No longer waits for `wants` (the part has come about). With `mutex` held.
        void drop(unsigned wants);
        // Waits for `wants` from now on. With `mutex` held.
        void add(unsigned wants);

        std::condition_variable cv;

    private:
        friend class SendEvents;
        SendEvents &events_;
        unsigned wants_ = 0;
        const void *call_;
        Waiter *prev_ = nullptr;
        Waiter *next_ = nullptr;
    };

    // `what` came about (for kOfCall events: of `call`): wakes the waiters that want it, if any. Call it after the
    // change (it orders that change before its test of the waiters, as a waiter's listing orders before its test
    // of the change).
    void notify(unsigned what, const void *call = nullptr);
    // Something happened that a waiter can tell only with the GIL (the runner's stop, an item's abort, the end of
    // the watch): every waiter wakes and looks.
    void look();
    // How many look() events there have been: a waiter that saw another count looks.
    std::uint64_t looks() const { return looks_.load(); }

private:
    SendEvents() = default;
    // With `mutex` held.
    void count(unsigned wants, int delta);

    Waiter *first_ = nullptr;               // guarded by mutex
    std::atomic<int> wanting_[kWants] = {}; // waiters by what they want: changed under mutex, read without it
    std::atomic<std::uint64_t> looks_{0};
};

} // namespace morvane_protocol::base_runner::polling
