#include "exit.hpp"
#include "glue/module_registry.hpp"

#include "exit_steps.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

std::atomic<bool> g_exiting{false};
// The thread that finalises the interpreter (the main thread); it must never park.
std::atomic<unsigned long> g_main_ident{0};

} // namespace

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void park_forever() {
    for (;;)
        ::pause();
}

void restore_thread(PyThreadState *state) {
    const unsigned long main_ident = g_main_ident.load(std::memory_order_relaxed);
    if (interpreter_finalizing() && main_ident != 0 && PyThread_get_thread_ident() != main_ident)
        park_forever();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The interpreter began to finalise between the test above and the take of the GIL, and ends this
        // thread by unwinding it. Stop the unwinding here: the frames above would release Python objects
        // and pass through exception handlers that cannot take it.
        park_forever();
    }
}

bool forced_unwinding() {
    // A foreign exception (not made by a C++ throw) has no exception_ptr; a forced unwinding is one.
    return !std::current_exception();
}

bool exiting() {
    return g_exiting.load(std::memory_order_acquire) || interpreter_finalizing();
}

// ---------------------------------------------------------------------------------------------
// The list of waits
// ---------------------------------------------------------------------------------------------

struct WaitList {
    // Taken before any listed wait's own mutex, never the other way round (not stated to the analysis: a
    // listed wait's mutex is any wait's).
    utils::Mutex mutex;
    ListedWait *head MORVANE_GUARDED_BY(mutex) = nullptr;
    long listed MORVANE_GUARDED_BY(mutex) = 0;
    std::atomic<long> staying{0};

    static std::atomic<WaitList *> current;

    static WaitList &get() { return *current.load(std::memory_order_acquire); }
};

// Never destroyed: parked threads may still be listed when the process ends.
std::atomic<WaitList *> WaitList::current{new WaitList()};

namespace {

// In a forked child: the waits listed by the parent's other threads do not exist here, and a lock that one
// of them held at the fork stays taken. The child starts with an empty list (the parent's is left as it
// is), and the thread that forked is the child's main thread.
void forget_waits_in_child() {
    WaitList::current.store(new WaitList(), std::memory_order_release);
    g_main_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

} // namespace

ListedWait::ListedWait(utils::Mutex &mutex, std::condition_variable &cv)
    : mutex_(mutex), cv_(cv), list_(&WaitList::get()) {
    WaitList &list = *list_;
    utils::MutexLock lock(list.mutex);
    next_ = list.head;
    if (next_)
        next_->prev_ = this;
    list.head = this;
    ++list.listed;
}

ListedWait::~ListedWait() {
    WaitList &list = *list_; // the list it joined, also in a forked child
    utils::MutexLock lock(list.mutex);
    if (prev_)
        prev_->next_ = next_;
    else
        list.head = next_;
    if (next_)
        next_->prev_ = prev_;
    --list.listed;
    if (counted_stay_)
        list.staying.fetch_sub(1, std::memory_order_acq_rel);
}

void ListedWait::stays() {
    if (counted_stay_)
        return;
    counted_stay_ = true;
    list_->staying.fetch_add(1, std::memory_order_acq_rel);
}

void begin_exit(double seconds) {
    g_exiting.store(true, std::memory_order_release);
    PyThreadState *state = PyEval_SaveThread();
    WaitList &list = WaitList::get();
    long woken;
    {
        utils::MutexLock lock(list.mutex);
        woken = list.listed;
        for (ListedWait *w = list.head; w; w = w->next_) {
            // Taking the wait's mutex orders this wake-up after its test of the condition.
            { utils::MutexLock wait_lock(w->mutex_); }
            w->cv_.notify_all();
        }
    }
    // Each woken wait either leaves the list or counts itself as staying.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long listed = woken;
    for (;;) {
        {
            utils::MutexLock lock(list.mutex);
            listed = list.listed;
        }
        if (listed <= list.staying.load(std::memory_order_acquire) || Clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The threads that left their waits get the GIL for a moment to return into the interpreter.
    if (listed < woken)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    restore_thread(state);
}

void install_exit_hook() {
    static bool installed = false;
    if (installed)
        return;
    nb::object threading = glue::import("threading");
    g_main_ident.store(nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident")));
    // The interpreter's thread pools join their workers from a hook of their own; registered first, it runs
    // after this one (the hooks run in the reverse order of their registration).
    glue::import("concurrent.futures.thread");
    installed = true;
    ::pthread_atfork(nullptr, nullptr, forget_waits_in_child);
    try {
        threading.attr("_register_atexit")(
            nb::cpp_function([] { run_exit_steps(); }, nb::name("_run_exit_steps")));
    } catch (nb::python_error &e) {
        // Loaded while the interpreter already exits: there is nothing left to wake before it.
        if (!e.matches(PyExc_RuntimeError))
            throw;
        g_exiting.store(true, std::memory_order_release);
    }
}

} // namespace morvane_protocol::glue
