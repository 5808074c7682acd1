// A first-in-first-out queue of interpreter objects shared between threads, whose waits release the GIL.
//
// Entries are owned references moved in and out under the queue's mutex (no reference count is touched
// there); the queue is destroyed, and cleared, only by a thread that holds the GIL. Every wait is a
// glue::wait_until: the GIL is released, on the main thread it runs in slices that run signal handlers,
// and the exit hook wakes it. A queue made with `AtExit::End` ends its waits once the interpreter's exit
// has begun (get gives nothing, put stores nothing), for queues waited on by threads that the interpreter
// does not join (gRPC's, daemon threads); with `AtExit::Wait` a wait goes on until its own condition holds.
//
//     glue::ObjectQueue queue(0, glue::ObjectQueue::AtExit::End);  // unbounded
//     queue.put(value, std::nullopt);
//     nanobind::object next = queue.get(std::nullopt);                   // invalid: the interpreter exits
#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <deque>

namespace morvane_protocol::glue {

class ObjectQueue {
public:
    enum class AtExit { Wait, End };

    // A maximum size of 0 or less makes the queue unbounded.
    explicit ObjectQueue(long maxsize = 0, AtExit at_exit = AtExit::Wait);
    // Needs the GIL: drops the entries left.
    ~ObjectQueue();
    ObjectQueue(const ObjectQueue &) = delete;
    ObjectQueue &operator=(const ObjectQueue &) = delete;

    long maxsize() const { return maxsize_; }
    size_t size() MORVANE_EXCLUDES(mutex_);
    bool full() MORVANE_EXCLUDES(mutex_);

    // The oldest entry, or an invalid object when none came before `deadline` (no value: no limit), or
    // the exit began (AtExit::End). An entry that is there already is taken without giving the GIL up.
    nanobind::object get(std::optional<Clock::time_point> deadline) MORVANE_EXCLUDES(mutex_);

    // Appends `item`, waiting until `deadline` for room. Returns whether it was stored.
    bool put(nanobind::handle item, std::optional<Clock::time_point> deadline) {
        return put_unless(
                   item, [] { return false; }, deadline) == PutResult::Stored;
    }

    enum class PutResult { Stored, Stopped, TimedOut };
    // As put, but the wait also ends (Stopped) when `stop()` holds; `stop` is called with the queue's
    // mutex held, so it may read state that with_lock() changes.
    template <typename Stop>
    PutResult put_unless(nanobind::handle item, Stop stop, std::optional<Clock::time_point> deadline)
        MORVANE_EXCLUDES(mutex_) {
        Pending pending(item);
        if (try_push(pending))
            return PutResult::Stored;
        if (deadline && Clock::now() >= *deadline)
            return PutResult::TimedOut;
        bool stored = false;
        bool woken = wait_until(
            mutex_, changed_,
            [&]() MORVANE_REQUIRES(mutex_) { return has_room() || utils::call_held(stop) || ends(); },
            [&]() MORVANE_REQUIRES(mutex_) {
                if (has_room() && !ends()) {
                    push(pending);
                    stored = true;
                }
            },
            deadline);
        if (stored)
            return PutResult::Stored;
        return woken ? PutResult::Stopped : PutResult::TimedOut;
    }

    // Runs `f` with the queue's mutex held, then wakes every wait: for state beside the entries that
    // the waits' conditions read.
    template <typename F> decltype(auto) with_lock(F &&f) MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock lock(mutex_);
        struct Wake {
            std::condition_variable &cv;
            ~Wake() { cv.notify_all(); }
        } wake{changed_};
        return utils::call_held(f);
    }

    // The mutex that with_lock() holds and under which `stop` runs: it names, for the analysis, what guards the
    // state beside the entries (`MORVANE_GUARDED_BY(queue_.mutex())`; the functions given to with_lock() and
    // put_unless() state `MORVANE_REQUIRES(queue_.mutex())`).
    utils::Mutex &mutex() const MORVANE_RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Drops every entry (needs the GIL).
    void clear() MORVANE_EXCLUDES(mutex_);
    // The garbage collector's visit of the entries.
    int traverse(visitproc visit, void *arg) MORVANE_EXCLUDES(mutex_);

private:
    // A new reference to the item being put, dropped (with the GIL) unless the queue took it.
    struct Pending {
        explicit Pending(nanobind::handle item) : ref(item.inc_ref().ptr()) {}
        ~Pending() { Py_XDECREF(ref); }
        Pending(const Pending &) = delete;
        Pending &operator=(const Pending &) = delete;
        PyObject *ref;
    };

    bool has_room() const MORVANE_REQUIRES(mutex_) {
        return maxsize_ <= 0 || static_cast<long>(items_.size()) < maxsize_;
    }
    bool ends() const { return at_exit_ == AtExit::End && exiting(); }
    bool try_push(Pending &pending) MORVANE_EXCLUDES(mutex_);
    void push(Pending &pending) MORVANE_REQUIRES(mutex_);
    PyObject *pop_front() MORVANE_REQUIRES(mutex_); // the caller owns the result

    mutable utils::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<PyObject *> items_ MORVANE_GUARDED_BY(mutex_);
    const long maxsize_;
    const AtExit at_exit_;
};

} // namespace morvane_protocol::glue
