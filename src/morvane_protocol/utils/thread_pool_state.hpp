// The bounded thread pool's native state: the deque of pending tasks, the count of handed-over tasks
// and the pool's re-entrant lock with its condition.
//
// The lock is a glue::NativeLock (owner thread and depth kept under a short-lived utils::Mutex), so that
// every wait for it, and every wait on its condition, happens with the GIL released; on the main thread
// those waits run signal handlers between short slices. Callbacks and other Python code run with the GIL
// held and the utils::Mutex free.
#pragma once

#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/locks.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <thread>

namespace morvane_protocol::utils::bounded_pool {

using glue::Clock;

// The message of the RuntimeError that `submit` raises once the pool is shut down; the auto-annotation
// task recognises a refusal by it.
inline constexpr const char *kSubmitAfterShutdown = "Cannot submit new work after shutdown";

// A pending task: the callable, its positional-argument tuple and its keyword-argument dictionary,
// each an owned reference.
struct Task {
    PyObject *fn = nullptr;
    PyObject *args = nullptr;
    PyObject *kwargs = nullptr;
};

// The owned parts of a task, released with the GIL held.
struct TaskObjects {
    explicit TaskObjects(const Task &t)
        : fn(nanobind::steal(t.fn)), args(nanobind::steal(t.args)), kwargs(nanobind::steal(t.kwargs)) {}
    nanobind::object fn, args, kwargs;
};

class PoolState {
public:
    PoolState(long max_workers, long max_queue_size)
        : max_workers_(max_workers), max_queue_size_(max_queue_size) {}

    // Runs with the GIL held, by the last owner.
    ~PoolState() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        for (const Task &t : pending_)
            TaskObjects dropped(t);
    }

    PoolState(const PoolState &) = delete;
    PoolState &operator=(const PoolState &) = delete;

    // ---- The pool's re-entrant lock, whose mutex and condition also guard the state below.
    glue::NativeLock lock;

    // Condition wait of at most `timeout` seconds: releases the lock completely whatever its depth,
    // waits for a notification or the time-out, and takes the lock again at the same depth before
    // returning, also when a signal handler raised.
    void wait(double timeout) MORVANE_EXCLUDES(lock.mutex()) {
        int depth;
        std::uint64_t seen;
        {
            utils::MutexLock held(lock.mutex());
            depth = lock.release_all_locked();
            seen = notifications_;
        }
        std::optional<nanobind::python_error> error;
        try {
            glue::wait_until(
                lock.mutex(), changed_, [&]() MORVANE_REQUIRES(lock.mutex()) { return notifications_ != seen; },
                glue::deadline_after(timeout));
        } catch (nanobind::python_error &e) {
            error.emplace(std::move(e));
        }
        lock.reacquire(depth, error);
    }

    // Wakes every waiter of the condition; the caller holds the lock.
    void notify_all() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        ++notifications_;
        changed_.notify_all();
    }

    // ---- State, used while holding the lock.

    size_t pending_size() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return pending_.size();
    }
    long running() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return running_;
    }
    bool is_shutdown() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return shutdown_;
    }
    bool full() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return static_cast<long>(pending_.size()) >= max_queue_size_;
    }
    bool can_consume() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return can_consume_locked();
    }
    bool idle() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        return pending_.empty() && running_ == 0;
    }
    void set_shutdown() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        shutdown_ = true;
    }
    void task_done() MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        --running_;
    }
    void append(nanobind::handle fn, nanobind::handle args, nanobind::handle kwargs)
        MORVANE_EXCLUDES(lock.mutex()) {
        Task t{fn.inc_ref().ptr(), args.inc_ref().ptr(), kwargs.inc_ref().ptr()};
        utils::MutexLock held(lock.mutex());
        pending_.push_back(t);
    }
    // Removes the oldest pending task; throws IndexError when there is none.
    TaskObjects pop_front() MORVANE_EXCLUDES(lock.mutex()) {
        std::optional<Task> t;
        {
            utils::MutexLock held(lock.mutex());
            if (!pending_.empty()) {
                t = pending_.front();
                pending_.pop_front();
            }
        }
        if (!t)
            glue::raise(PyExc_IndexError, "pop from an empty deque");
        return TaskObjects(*t);
    }

    // ---- The consumer thread.

    // The next task to hand over, counted as running, or nothing once the pool is shut down and the
    // deque is empty. Waits with the GIL released, testing while it holds the lock, and on the condition
    // for at most `timeout` seconds at a time. When it returns nothing, `inner_shutdown` tells whether
    // (and with which cancel_futures) the consumer has to shut the inner pool down on its way out.
    std::optional<Task> take_next(double timeout, std::optional<bool> &inner_shutdown)
        MORVANE_EXCLUDES(lock.mutex()) {
        std::optional<Task> next;
        auto ready = [&]() MORVANE_REQUIRES(lock.mutex()) {
            return lock.free_locked() && (can_consume_locked() || (shutdown_ && pending_.empty()));
        };
        auto take = [&]() MORVANE_REQUIRES(lock.mutex()) {
            if (can_consume_locked()) {
                next = take_front_locked();
                return;
            }
            consumer_done_ = true;
            if (inner_shutdown_requested_)
                inner_shutdown = inner_cancel_requested_;
        };
        {
            // Work at hand is taken without giving the GIL away.
            utils::MutexLock held(lock.mutex());
            consumer_ = std::this_thread::get_id();
            if (ready()) {
                take();
                return next;
            }
        }
        while (!glue::wait_until(lock.mutex(), changed_, ready, take, glue::deadline_after(timeout))) {
        }
        return next;
    }

    // A shutdown that does not wait leaves the inner pool's shutdown to the consumer, which still hands
    // the pending tasks over, unless the consumer has ended or is the caller. Returns whether it was
    // left to the consumer.
    bool leave_inner_shutdown_to_consumer(bool cancel_futures) MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        if (consumer_done_ || consumer_ == std::this_thread::get_id())
            return false;
        inner_shutdown_requested_ = true;
        inner_cancel_requested_ = inner_cancel_requested_ || cancel_futures;
        return true;
    }

    // ---- Garbage collection of what the pending tasks hold.

    int traverse(visitproc visit, void *arg) MORVANE_EXCLUDES(lock.mutex()) {
        utils::MutexLock held(lock.mutex());
        for (const Task &t : pending_) {
            Py_VISIT(t.fn);
            Py_VISIT(t.args);
            Py_VISIT(t.kwargs);
        }
        return 0;
    }

    void clear() MORVANE_EXCLUDES(lock.mutex()) {
        std::deque<Task> doomed;
        {
            utils::MutexLock held(lock.mutex());
            doomed.swap(pending_);
        }
        for (const Task &t : doomed)
            TaskObjects dropped(t);
    }

private:
    bool can_consume_locked() const MORVANE_REQUIRES(lock.mutex()) {
        return !pending_.empty() && running_ < max_workers_;
    }

    Task take_front_locked() MORVANE_REQUIRES(lock.mutex()) {
        Task t = pending_.front();
        pending_.pop_front();
        ++running_;
        // Room in the deque: a waiting submit can go on at once.
        ++notifications_;
        changed_.notify_all();
        return t;
    }

    // Guarded by the lock's mutex.
    std::condition_variable &changed_ = lock.changed();
    std::uint64_t notifications_ MORVANE_GUARDED_BY(lock.mutex()) = 0;

    std::deque<Task> pending_ MORVANE_GUARDED_BY(lock.mutex());
    long running_ MORVANE_GUARDED_BY(lock.mutex()) = 0;
    bool shutdown_ MORVANE_GUARDED_BY(lock.mutex()) = false;
    std::thread::id consumer_ MORVANE_GUARDED_BY(lock.mutex()){};
    bool consumer_done_ MORVANE_GUARDED_BY(lock.mutex()) = false;
    bool inner_shutdown_requested_ MORVANE_GUARDED_BY(lock.mutex()) = false;
    bool inner_cancel_requested_ MORVANE_GUARDED_BY(lock.mutex()) = false;
    const long max_workers_;
    const long max_queue_size_;
};

// The native state, kept alive by the returned object while it is used.
struct StateRef {
    explicit StateRef(nanobind::handle self) : obj(self.attr("_state")), state(nanobind::cast<PoolState &>(obj)) {}
    nanobind::object obj;
    PoolState &state;
};

} // namespace morvane_protocol::utils::bounded_pool
