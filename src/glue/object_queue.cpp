/*
 * Implements ObjectQueue. Every access to the deque holds mutex_, and each push or pop wakes all
 * waits on changed_. get first tries without waiting, then uses a wait_until that pops the entry
 * inside its locked step.
 */
#include "glue/object_queue.hpp"

namespace nb = nanobind;

namespace morvane_protocol::glue {

ObjectQueue::ObjectQueue(long maxsize, AtExit at_exit) : maxsize_(maxsize), at_exit_(at_exit) {}

// Needs no lock: nothing else uses the queue any more.
ObjectQueue::~ObjectQueue() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    for (PyObject *item : items_)
        Py_DECREF(item);
}

size_t ObjectQueue::size() {
    utils::MutexLock lock(mutex_);
    return items_.size();
}

bool ObjectQueue::full() {
    utils::MutexLock lock(mutex_);
    return !has_room();
}

nb::object ObjectQueue::get(std::optional<Clock::time_point> deadline) {
    PyObject *out = nullptr;
    {
        utils::MutexLock lock(mutex_);
        if (!items_.empty())
            return nb::steal(pop_front());
        // The queue is empty and the exit has begun for an AtExit::End queue, so nothing will
        // come.
        if (ends())
            return nb::object();
    }
    // A deadline already past returns without giving up the GIL.
    if (deadline && Clock::now() >= *deadline)
        return nb::object();
    wait_until(
        mutex_, changed_, [&]() MORVANE_REQUIRES(mutex_) { return !items_.empty() || ends(); },
        [&]() MORVANE_REQUIRES(mutex_) {
            if (!items_.empty())
                out = pop_front();
        },
        deadline);
    // out stays null when the wait ended by deadline or exit, and steal(nullptr) gives the invalid
    // object.
    return nb::steal(out);
}

void ObjectQueue::clear() {
    std::deque<PyObject *> doomed;
    // Entries are swapped out under the lock and released after it, so no Python deallocation runs
    // with the mutex held.
    with_lock([&]() MORVANE_REQUIRES(mutex_) { doomed.swap(items_); });
    for (PyObject *item : doomed)
        Py_DECREF(item);
}

int ObjectQueue::traverse(visitproc visit, void *arg) {
    utils::MutexLock lock(mutex_);
    for (PyObject *item : items_)
        Py_VISIT(item);
    return 0;
}

bool ObjectQueue::try_push(Pending &pending) {
    utils::MutexLock lock(mutex_);
    if (!has_room())
        return false;
    push(pending);
    return true;
}

void ObjectQueue::push(Pending &pending) {
    items_.push_back(pending.ref);
    // The queue now owns the reference; clearing it stops Pending's destructor from dropping it.
    pending.ref = nullptr;
    changed_.notify_all();
}

PyObject *ObjectQueue::pop_front() {
    PyObject *out = items_.front();
    items_.pop_front();
    changed_.notify_all();
    return out;
}

} // namespace morvane_protocol::glue
