#include "glue/waits.hpp"

#include "glue/truthy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace nb = nanobind;

namespace morvane_protocol::glue {

// ---------------------------------------------------------------------------------------------
// Waking the main thread's wait on a signal
// ---------------------------------------------------------------------------------------------

namespace {

// The interpreter's C-level signal handler writes the signal's number to its wake-up descriptor. While
// the main thread waits, that descriptor is the write end of this process's pipe; a native watcher
// thread (it never touches the interpreter) reads the pipe and wakes the wait that is registered.
struct SignalPipe {
    // Guards the registered wait; taken before the wait's own mutex (not stated to the analysis: the wait's
    // mutex is any wait's).
    utils::Mutex mutex;
    utils::Mutex *wait_mutex MORVANE_GUARDED_BY(mutex) = nullptr;
    std::condition_variable *wait_cv MORVANE_GUARDED_BY(mutex) = nullptr;
    std::atomic<bool> signalled{false};
    int read_fd = -1;
    int write_fd = -1;
    int inherited_fd = -1; // the parent's write end, in a forked child
    bool failed = false;

    static SignalPipe &get() {
        // Never destroyed: the watcher runs until the process ends.
        static SignalPipe *pipe = new SignalPipe();
        return *pipe;
    }
};

void watch(int fd) {
    SignalPipe &sp = SignalPipe::get();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR)
            return;
        if (r <= 0)
            continue;
        char bytes[64];
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
        sp.signalled.store(true, std::memory_order_release);
        utils::MutexLock lock(sp.mutex);
        if (sp.wait_cv) {
            // Taking the wait's mutex orders this wake-up after its test of the flag.
            { utils::MutexLock wait_lock(*sp.wait_mutex); }
            sp.wait_cv->notify_all();
        }
    }
}

// A forked child has the pipe but not the watcher: it makes its own on its first wait. The inherited write
// end stays open (the interpreter may still hold it as its wake-up descriptor, and its number must not be
// reused meanwhile); a wait finds it there and treats it as the package's own.
void forget_pipe_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    SignalPipe &sp = SignalPipe::get();
    if (sp.read_fd >= 0)
        ::close(sp.read_fd);
    new (&sp.mutex) utils::Mutex();
    sp.wait_mutex = nullptr;
    sp.wait_cv = nullptr;
    sp.signalled.store(false);
    if (sp.write_fd >= 0)
        sp.inherited_fd = sp.write_fd;
    sp.read_fd = sp.write_fd = -1;
    sp.failed = false;
}

// The write end of the pipe, made (with its watcher) on first use; -1 when it cannot be made.
int signal_write_fd() {
    SignalPipe &sp = SignalPipe::get();
    if (sp.write_fd >= 0 || sp.failed)
        return sp.write_fd;
    static bool at_fork = (::pthread_atfork(nullptr, nullptr, forget_pipe_in_child), true);
    (void)at_fork;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        sp.failed = true;
        return -1;
    }
    try {
        std::thread(watch, fds[0]).detach();
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        sp.failed = true;
        return -1;
    }
    sp.read_fd = fds[0];
    sp.write_fd = fds[1];
    return sp.write_fd;
}

// signal.set_wakeup_fd(fd) on the main thread, with the GIL held; returns the previous descriptor. The
// interpreter exports its C form only from 3.13 on; before that the signal module's own function does the
// same. An error being raised (a handler's KeyboardInterrupt) is kept as it is.
int set_wakeup_fd(int fd) {
#if PY_VERSION_HEX >= 0x030D0000
    return PySignal_SetWakeupFd(fd);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int previous = -1;
    if (PyObject *module = PyImport_ImportModule("signal")) {
        if (PyObject *result = PyObject_CallMethod(module, "set_wakeup_fd", "i", fd)) {
            previous = static_cast<int>(PyLong_AsLong(result));
            Py_DECREF(result);
        }
        Py_DECREF(module);
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        previous = -1;
    }
    PyErr_Restore(type, value, traceback);
    return previous;
#endif
}

} // namespace

SignalWake::SignalWake(utils::Mutex &mutex, std::condition_variable &cv) {
    const int fd = signal_write_fd();
    if (fd < 0)
        return;
    previous_fd_ = set_wakeup_fd(fd);
    if (previous_fd_ != -1 && previous_fd_ == SignalPipe::get().inherited_fd)
        previous_fd_ = -1;
    if (previous_fd_ != -1 && previous_fd_ != fd) {
        // The program's own descriptor stays; this wait polls.
        set_wakeup_fd(previous_fd_);
        return;
    }
    SignalPipe &sp = SignalPipe::get();
    utils::MutexLock lock(sp.mutex);
    previous_mutex_ = sp.wait_mutex;
    previous_cv_ = sp.wait_cv;
    sp.wait_mutex = &mutex;
    sp.wait_cv = &cv;
    active_ = true;
}

SignalWake::~SignalWake() {
    if (!active_)
        return;
    SignalPipe &sp = SignalPipe::get();
    {
        utils::MutexLock lock(sp.mutex);
        sp.wait_mutex = previous_mutex_;
        sp.wait_cv = previous_cv_;
    }
    // A signal handler that ran meanwhile may have set a descriptor of its own: it stays.
    const int current = set_wakeup_fd(previous_fd_);
    if (current != sp.write_fd && current != -1)
        set_wakeup_fd(current);
}

bool SignalWake::take_signal() {
    SignalPipe &sp = SignalPipe::get();
    return sp.signalled.load(std::memory_order_acquire) && sp.signalled.exchange(false, std::memory_order_acq_rel);
}

bool SignalWake::signalled() {
    return SignalPipe::get().signalled.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------------------------

std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds || *seconds < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

void sleep(double seconds) {
    utils::Mutex mutex;
    std::condition_variable cv;
    if (seconds <= 0) {
        check_signals();
        return;
    }
    wait_until(
        mutex, cv, [] { return false; }, deadline_after(seconds));
}

bool wait_future(nb::handle future, std::optional<Clock::time_point> deadline) {
    if (truthy(future.attr("done")()))
        return true;
    struct Done {
        utils::Mutex mutex;
        std::condition_variable cv;
        bool done MORVANE_GUARDED_BY(mutex) = false;
    };
    auto done = std::make_shared<Done>();
    future.attr("add_done_callback")(nb::cpp_function([done](nb::handle) {
        {
            utils::MutexLock lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    }));
    return wait_until(
        done->mutex, done->cv, [&]() MORVANE_REQUIRES(done->mutex) { return done->done; }, deadline);
}

} // namespace morvane_protocol::glue
