#pragma once

#include "glue/glue.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace morvane_protocol::base_runner::polling {

// The pending result of one read run on a read executor's worker: a native one-shot slot with the semantics
// of a future (done once the read has returned or raised, or once it was cancelled before it began; a running
// read cannot be cancelled), without an interpreter object or a callback per read. Copies share the slot.
// Every member needs the GIL.
class PendingRead {
public:
    struct Slot;
    PendingRead() = default;
    PendingRead(const PendingRead &other);
    PendingRead(PendingRead &&other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    PendingRead &operator=(PendingRead other) noexcept {
        std::swap(slot_, other.slot_);
        return *this;
    }
    ~PendingRead();

    bool valid() const { return slot_ != nullptr; }
    bool done() const;
    // Waits until done or the deadline passes, as glue::wait_until does (GIL released, sliced on the main
    // thread, listed for the exit hook); with `until_call_end`, also until call_ended() is told. Returns whether
    // it is done.
    bool wait(std::optional<glue::Clock::time_point> deadline, bool until_call_end = true) const;
    // Tells the read's waiter that the call it reads has ended (its status has come): gRPC may leave a read
    // of an ended call pending for good, and the waiter then decides without it. No effect once done.
    void call_ended() const;
    bool has_call_ended() const;
    // The read's value; raises its exception, or concurrent.futures.CancelledError after a cancellation.
    nanobind::object result() const;
    // Keeps the read from running when it has not begun; no effect afterwards.
    void cancel() const;

private:
    friend class ReadExecutor;
    explicit PendingRead(Slot *slot) : slot_(slot) {}
    Slot *slot_ = nullptr;
};

// The read executor of one polling loop (read_executor.cpp): a single daemon worker thread that runs
// the submitted calls in order; the interface of the interpreter's thread pools, without waiting.
class ReadExecutor {
public:
    struct State;
    // Starts the worker. Needs the GIL, like every member.
    ReadExecutor();
    ~ReadExecutor();
    ReadExecutor(const ReadExecutor &) = delete;
    ReadExecutor &operator=(const ReadExecutor &) = delete;

    // A concurrent.futures.Future of fn(arg) (fn() when `arg` is invalid). Raises RuntimeError "cannot
    // schedule new futures after shutdown" once shut down ("... after interpreter shutdown" at exit).
    nanobind::object submit(nanobind::handle fn, nanobind::handle arg = nanobind::handle());
    // next(call) on the worker. When the read gives a message, the worker goes on at once with
    // call.initial_metadata(), which a message's reader asks for next, into `metadata`: one hand-off serves
    // both. Refused as submit() is.
    PendingRead read_next(nanobind::handle call, PendingRead &metadata);
    // call.initial_metadata() on the worker. Refused as submit() is.
    PendingRead read_metadata(nanobind::handle call);
    // Refuses further work; the worker ends after the queued calls (which `cancel_futures` cancels instead).
    void shutdown(bool cancel_futures);

private:
    void refuse_when_shut();
    std::shared_ptr<State> state_;
};

} // namespace morvane_protocol::base_runner::polling
