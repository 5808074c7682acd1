// The waits of a polling loop on the send side of its calls: for room in its share of the send backlog, and for
// the end of the call that carried its last large output. Each waits on SendEvents,
// woken by the write, the call's end, the abort or the stop that ends it; none of them polls.
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

// A stop flag set without stop() (nothing wakes the wait then) is looked at this often.
constexpr std::chrono::seconds kStopFlagLook{1};

} // namespace

SendWaitEnd wait_on_send_side(Loop &loop, SendEvents::Waiter &waiter, const std::function<bool()> &ready,
                              const std::function<bool()> &look, std::optional<glue::Clock::time_point> deadline) {
    SendEvents &events = SendEvents::get();
    for (;;) {
        // What needs the GIL: the runner's stop, what the caller looks at, the exit.
        if (truthy(loop.runner.attr("is_stop")) || glue::exiting())
            return SendWaitEnd::stopped;
        if (look())
            return SendWaitEnd::looked;
        const auto now = glue::Clock::now();
        if (deadline && now >= *deadline)
            return SendWaitEnd::expired;
        auto until = now + kStopFlagLook;
        if (deadline && *deadline < until)
            until = *deadline;
        const std::uint64_t seen = events.looks();
        bool is_ready = false;
        glue::wait_until(
            SendEvents::mutex, waiter.cv,
            [&]() MORVANE_REQUIRES(SendEvents::mutex) {
                is_ready = ready();
                return is_ready || events.looks() != seen || glue::exiting();
            },
            until);
        if (is_ready)
            return SendWaitEnd::ready;
    }
}

// The next item of a loop comes while gRPC still sends the previous output: the API hands an item to every open
// call, and the loop opens its next call once it has queued its outputs. gRPC holds a sent output's serialized
// form until the API has taken it whole, so a loop that went on at once held the copies and serialized forms of
// two large outputs (and a copy more while it sized the next one). For large outputs the loop waits until the
// previous call has ended, as a client that waits for each call's end; the wait ends early when the runner stops,
// and after kLongestWait at most (a call that the API leaves open).
void wait_for_large_send(Loop &loop) {
    std::shared_ptr<CallBacklog> call = std::move(loop.large_call);
    loop.large_call.reset();
    if (!call)
        return;
    constexpr std::chrono::seconds kLongestWait{2};
    SendEvents::Waiter waiter(SendEvents::get(), SendEvents::kCallEnded, call.get());
    wait_on_send_side(
        loop, waiter, [&] { return call->has_ended(); }, [] { return false; }, glue::Clock::now() + kLongestWait);
}

// gRPC sends a call's messages as fast as the API reads them (flow control), so a model that yields faster than
// the API reads would queue the rest of its stream in this process's memory, without end. A streamed output
// waits while the loop's calls (this item's and those of its earlier items that still send) hold the loop's
// share of the runner's send backlog (in messages or in bytes), until half of it is gone (or has been, since it
// began to wait), the call has ended (the send watch cancels a call whose outputs do not move), the item has been
// cancelled (on the control connection: nothing else would end the wait) or the runner stops. Calls that are
// read slowly hold back only their own loops: no loop waits for room that another loop's calls hold.
bool wait_for_send_room(Loop &loop, IterationCall &ctx, nb::handle item_id, bool has_id) {
    LoopBacklog &held = *loop.backlog;
    CallBacklog &own = *ctx.backlog;
    if (!held.full())
        return false;
    const std::uint64_t drains = held.drains();
    SendEvents::Waiter waiter(SendEvents::get(), SendEvents::kCallEnded | SendEvents::kLoopDrained, &own, &held);
    wait_on_send_side(
        loop, waiter, [&] { return held.drained() || held.drains() != drains || own.has_ended(); },
        [&] { return has_id && recently_aborted(item_id); });
    return true;
}

// The calls of the loop's earlier items still send (the API reads slower than the model made their outputs): a
// loop that went on taking items would keep a call per item, with its outputs, in memory. It waits until gRPC
// has written enough of them, the runner stops or the interpreter's exit begins.
void wait_for_backlog(Loop &loop) {
    LoopBacklog &held = *loop.backlog;
    SendEvents::Waiter waiter(SendEvents::get(), SendEvents::kLoopWithin, nullptr, &held);
    const std::uint64_t withins = held.withins();
    wait_on_send_side(
        loop, waiter, [&] { return !held.exceeded() || held.withins() != withins; }, [] { return false; });
}

} // namespace morvane_protocol::base_runner::polling
