// The interface to the platform's runner API: the runner class and its lifecycle, the input
// semaphore, stub renewal and the stream registry, the control connection, the item-abort machinery
// and the process-tree clean-up. The work polling lives in base_runner_polling.cpp.
#include "base_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace base_runner {

// ---------------------------------------------------------------------------------------------
// MultiAcquireSemaphore
// ---------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

} // namespace

MultiAcquireSemaphore::MultiAcquireSemaphore(std::int64_t value) : initial_(value), value_(value) {}

std::int64_t MultiAcquireSemaphore::value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

std::vector<std::int64_t> MultiAcquireSemaphore::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int64_t> counts;
    for (const auto &w : waiters_)
        counts.push_back(w->count);
    return counts;
}

void MultiAcquireSemaphore::grant_locked() {
    while (!waiters_.empty()) {
        auto head = waiters_.front();
        if (head->count > value_)
            break;
        waiters_.pop_front();
        value_ -= head->count;
        head->granted = true;
        head->cv.notify_one();
    }
}

void MultiAcquireSemaphore::acquire(std::int64_t n) {
    if (n < 0)
        raise_value_error("cannot acquire a negative number of permits (" + std::to_string(n) + ")");
    if (n > initial_)
        raise_value_error("cannot acquire " + std::to_string(n) + " permits from a semaphore of " +
                          std::to_string(initial_) + ": the request could never be granted");
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_.empty() && value_ >= n) {
            value_ -= n;
            return;
        }
        waiter = std::make_shared<Waiter>(n);
        waiters_.push_back(waiter);
    }
    try {
        glue::wait_until(
            mutex_, waiter->cv, [&] { return waiter->granted; }, std::nullopt);
    } catch (nb::python_error &) {
        // A signal handler raised while we waited: the caller gets no permits and releases none, so
        // withdraw the request, or give back what a release granted it in the meantime.
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiter->granted) {
            value_ += n;
        } else {
            auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
            if (it != waiters_.end())
                waiters_.erase(it);
        }
        grant_locked();
        throw;
    }
}

void MultiAcquireSemaphore::release(std::int64_t n) {
    if (n < 0)
        raise_value_error("cannot release a negative number of permits (" + std::to_string(n) + ")");
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += n;
    grant_locked();
}

MultiAcquireSemaphore *native_semaphore(nb::handle obj) {
    if (!obj.is_valid() || !nb::type<MultiAcquireSemaphore>().is_valid())
        return nullptr;
    if (!nb::isinstance<MultiAcquireSemaphore>(obj))
        return nullptr;
    return nb::inst_ptr<MultiAcquireSemaphore>(obj);
}

// ---------------------------------------------------------------------------------------------
// Processes: listing from /proc, and the registry of children that the package waits for
// ---------------------------------------------------------------------------------------------

namespace {

struct ProcEntry {
    pid_t pid;
    pid_t ppid;
};

// Reads the pid and parent pid of every process from /proc. Returns false (with errno in `error`)
// when /proc cannot be listed; processes that vanish while it is read are left out.
bool list_processes(std::vector<ProcEntry> &out, int &error) {
    DIR *dir = opendir("/proc");
    if (!dir) {
        error = errno;
        return false;
    }
    char path[64];
    char buf[512];
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char *end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0')
            continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t len = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (len <= 0)
            continue;
        buf[len] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look for the last ')'.
        char *close_paren = std::strrchr(buf, ')');
        if (!close_paren)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2)
            continue;
        out.push_back(ProcEntry{static_cast<pid_t>(pid), static_cast<pid_t>(ppid)});
    }
    closedir(dir);
    return true;
}

// All descendants of `root` (children first, then their children, and so on). Raises OSError when
// /proc cannot be listed.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<ProcEntry> table;
    int error = 0;
    if (!list_processes(table, error)) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc");
        throw nb::python_error();
    }
    std::vector<pid_t> result;
    std::vector<pid_t> frontier{root};
    std::set<pid_t> seen{root};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (pid_t parent : frontier)
            for (const auto &e : table)
                if (e.ppid == parent && seen.insert(e.pid).second) {
                    result.push_back(e.pid);
                    next.push_back(e.pid);
                }
        frontier.swap(next);
    }
    return result;
}

std::mutex g_child_mutex;
std::set<pid_t> g_waited_children;
int g_spawn_holds = 0;
bool g_reap_deferred = false;

// Reaps every exited child of this process that no code of the package waits for. Touches no
// interpreter object, so it may run with or without the GIL.
void reap_unwaited_children() {
    std::vector<ProcEntry> table;
    int error = 0;
    if (!list_processes(table, error))
        return;
    const pid_t self = getpid();
    std::lock_guard<std::mutex> lock(g_child_mutex);
    if (g_spawn_holds > 0) {
        // A child is being started and its pid is not registered yet: reap once it is.
        g_reap_deferred = true;
        return;
    }
    for (const auto &e : table) {
        if (e.ppid != self || g_waited_children.count(e.pid))
            continue;
        int status = 0;
        waitpid(e.pid, &status, WNOHANG);
    }
}

} // namespace

ChildSpawnGuard::ChildSpawnGuard() {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    ++g_spawn_holds;
}

ChildSpawnGuard::~ChildSpawnGuard() {
    bool reap = false;
    {
        std::lock_guard<std::mutex> lock(g_child_mutex);
        if (--g_spawn_holds == 0 && g_reap_deferred) {
            g_reap_deferred = false;
            reap = true;
        }
    }
    if (reap)
        reap_unwaited_children();
}

void register_waited_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    g_waited_children.insert(pid);
}

void unregister_waited_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    g_waited_children.erase(pid);
}

} // namespace base_runner

namespace {

using namespace nb::literals;
using base_runner::MultiAcquireSemaphore;

constexpr const char *kDefaultBaseUrl = "https://api.morvane.com";
constexpr double kControlErrorBackoff = 5.0;
constexpr double kControlPause = 1.0;
// How long the exit hook waits for a stopped runner's control connection to leave native code.
constexpr double kControlExitWait = 5.0;

// The module object, kept for the life of the process: functions read the module's names at use
// time, so that what tests and other code patch there takes effect.
PyObject *g_module = nullptr;

nb::object mattr(const char *name) {
    return nb::handle(g_module).attr(name);
}

using glue::truthy;

[[noreturn]] void raise_with(nb::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}

nb::object builtin(const char *name) {
    return nb::module_::import_("builtins").attr(name);
}

// Runs `f`, turning a C++ exception other than a Python one into a Python RuntimeError, so that
// code which handles "every error of the Exception family" sees it as one.
template <typename F> void as_python_errors(F &&f) {
    try {
        f();
    } catch (nb::python_error &) {
        throw;
    } catch (const nb::builtin_exception &e) {
        // nanobind's own exception types carry the Python type they stand for.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw nb::python_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw nb::python_error();
    }
}

// logger.<level>(message, *args, exc_info=<exception>): the record carries that exception's
// traceback, as `exc_info=True` would inside an `except` block.
template <typename... Args>
void log_with_exception(nb::handle logger, const char *level, nb::python_error &e, const char *message,
                        Args &&...args) {
    logger.attr(level)(message, std::forward<Args>(args)..., "exc_info"_a = e.value());
}

// ---------------------------------------------------------------------------------------------
// Locks of the interpreter (threading.Lock), taken from C++
// ---------------------------------------------------------------------------------------------

// Acquires a threading lock. On the main thread the wait runs in short slices with the signal
// handlers running between them.
void acquire_lock(nb::handle lock) {
    if (!glue::is_main_thread()) {
        lock.attr("acquire")();
        return;
    }
    const double slice = std::chrono::duration<double>(glue::kSignalSlice).count();
    for (;;) {
        if (truthy(lock.attr("acquire")(true, slice)))
            return;
        glue::check_signals();
    }
}

class HeldLock {
public:
    explicit HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
        acquire_lock(lock_);
        held_ = true;
    }
    // Takes the lock only if it is free at once; see held().
    HeldLock(nb::handle lock, std::try_to_lock_t) : lock_(nb::borrow(lock)) {
        held_ = truthy(lock_.attr("acquire")(false));
    }
    bool held() const { return held_; }
    ~HeldLock() {
        if (!held_)
            return;
        if (!PyGILState_Check()) {
            // Unwound by the interpreter's shutdown: nothing may touch Python any more.
            lock_.release();
            return;
        }
        try {
            lock_.attr("release")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("releasing a runner lock");
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    nb::object lock_;
    bool held_ = false;
};

// Switches off the logging module's reporting of handler errors for a scope.
class LoggingErrorsSuppressed {
public:
    LoggingErrorsSuppressed() : logging_(nb::module_::import_("logging")) {
        saved_ = logging_.attr("raiseExceptions");
        logging_.attr("raiseExceptions") = false;
    }
    ~LoggingErrorsSuppressed() {
        if (!PyGILState_Check()) {
            logging_.release();
            saved_.release();
            return;
        }
        try {
            logging_.attr("raiseExceptions") = saved_;
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("restoring logging.raiseExceptions");
        }
    }
    LoggingErrorsSuppressed(const LoggingErrorsSuppressed &) = delete;
    LoggingErrorsSuppressed &operator=(const LoggingErrorsSuppressed &) = delete;

private:
    nb::object logging_;
    nb::object saved_;
};

// The guard that `_suppress_logging_io_error()` returns.
struct LoggingErrorGuard {
    nb::object saved;
};

// ---------------------------------------------------------------------------------------------
// Native state of one runner
// ---------------------------------------------------------------------------------------------

// Kept on the runner as `_lifecycle_state`: records that the runner stops, wakes the control
// connection's pauses when the interpreter exits, counts the running control connections (so that the exit can wait until none of them is
// inside native code any more) and the running start() calls.
struct RunnerState {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
    bool exiting = false;
    int control_connections = 0;
    int starts = 0;
    bool started = false;

    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop_requested = true;
        }
        cv.notify_all();
    }
    // The interpreter is exiting: the control connection's pauses end at once, so that its thread
    // leaves native code before the interpreter finalises.
    void request_exit() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            exiting = true;
        }
        cv.notify_all();
    }
    // Sleeps `seconds`. A stop does not shorten it (the connection looks at the stop flag only between
    // passes); the interpreter's exit does.
    void pause(double seconds) {
        glue::wait_until(
            mutex, cv, [&] { return exiting; }, glue::deadline_after(seconds));
    }
    void change_control_connections(int delta) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            control_connections += delta;
        }
        cv.notify_all();
    }
    bool wait_control_connections_ended(double seconds) {
        return glue::wait_until(
            mutex, cv, [&] { return control_connections == 0; }, glue::deadline_after(seconds));
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop_requested;
    }
    // Whether start() has been called at some time (it may still run on another thread).
    bool was_started() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    void change_starts(int delta) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            starts += delta;
            started = true;
        }
        cv.notify_all();
    }
    bool wait_starts_returned(double seconds) {
        return glue::wait_until(
            mutex, cv, [&] { return starts == 0; }, glue::deadline_after(seconds));
    }
};

constexpr const char *kStateAttr = "_lifecycle_state";

// The runner's native state, read without the class's attribute delegation; null when the runner
// has none (its construction did not get that far).
struct StateRef {
    nb::object holder;
    RunnerState *state = nullptr;
    RunnerState *operator->() const { return state; }
    explicit operator bool() const { return state != nullptr; }
};

StateRef state_of(nb::handle runner) {
    StateRef ref;
    PyObject *obj = PyObject_GenericGetAttr(runner.ptr(), nb::str(kStateAttr).ptr());
    if (!obj) {
        PyErr_Clear();
        return ref;
    }
    ref.holder = nb::steal(obj);
    if (nb::isinstance<RunnerState>(ref.holder))
        ref.state = nb::inst_ptr<RunnerState>(ref.holder);
    return ref;
}

// ---------------------------------------------------------------------------------------------
// A call on a daemon thread, waited for with a time limit
// ---------------------------------------------------------------------------------------------

// The call runs on a daemon thread whose stack holds no frame of nanobind: if the call is still
// running when the interpreter finalises and the thread is unwound, nothing on its stack turns the
// unwinding into a crash. A caller that stops waiting simply leaves it; its result is dropped.
struct DaemonCall {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    PyObject *fn = nullptr;
    PyObject *result = nullptr;
    PyObject *error = nullptr;
    ~DaemonCall() {
        Py_XDECREF(fn);
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
};

constexpr const char *kDaemonCallCapsule = "morvane_protocol.base_runner.DaemonCall";

void destroy_daemon_call(PyObject *capsule) {
    delete static_cast<std::shared_ptr<DaemonCall> *>(PyCapsule_GetPointer(capsule, kDaemonCallCapsule));
}

PyObject *run_daemon_call(PyObject *capsule, PyObject *) {
    // Raw pointers only: a frame that the interpreter's shutdown may unwind must not destroy
    // interpreter objects on the way out.
    DaemonCall *call =
        static_cast<std::shared_ptr<DaemonCall> *>(PyCapsule_GetPointer(capsule, kDaemonCallCapsule))->get();
    PyObject *result = PyObject_CallNoArgs(call->fn);
    PyObject *error = nullptr;
    if (!result) {
#if PY_VERSION_HEX >= 0x030C0000
        error = PyErr_GetRaisedException();
#else
        PyObject *type, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        PyErr_NormalizeException(&type, &error, &traceback);
        if (error && traceback)
            PyException_SetTraceback(error, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
#endif
    }
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->result = result;
        call->error = error;
        call->done = true;
    }
    call->cv.notify_all();
    Py_RETURN_NONE;
}

PyMethodDef g_daemon_call_def = {"run", run_daemon_call, METH_NOARGS, nullptr};

std::shared_ptr<DaemonCall> start_daemon_call(nb::handle fn, const char *thread_name) {
    auto call = std::make_shared<DaemonCall>();
    call->fn = nb::borrow(fn).release().ptr();
    auto *holder = new std::shared_ptr<DaemonCall>(call);
    PyObject *capsule = PyCapsule_New(holder, kDaemonCallCapsule, destroy_daemon_call);
    if (!capsule) {
        delete holder;
        throw nb::python_error();
    }
    nb::object cap = nb::steal(capsule);
    PyObject *target = PyCFunction_New(&g_daemon_call_def, cap.ptr());
    if (!target)
        throw nb::python_error();
    nb::object thread =
        nb::module_::import_("threading")
            .attr("Thread")("target"_a = nb::steal(target), "name"_a = thread_name, "daemon"_a = true);
    thread.attr("start")();
    return call;
}

// ---------------------------------------------------------------------------------------------
// Item-abort machinery
// ---------------------------------------------------------------------------------------------

nb::object get_item_id() {
    return mattr("_item_id_context").attr("get")();
}

void register_item_abort_callback(nb::handle callback) {
    HeldLock lock(mattr("_abort_callback_lock"));
    nb::setattr(g_module, "_abort_callback", callback);
}

void default_abort_callback(nb::handle item_id) {
    mattr("logger").attr("info")("Item %s was cancelled, but abort callback not implemented for this model",
                                 item_id);
}

nb::object get_abort_executor() {
    HeldLock lock(mattr("_abort_executor_lock"));
    nb::object executor = mattr("_abort_executor");
    if (executor.is_none()) {
        executor = nb::module_::import_("concurrent.futures")
                       .attr("ThreadPoolExecutor")("max_workers"_a = 4, "thread_name_prefix"_a = "abort-");
        nb::setattr(g_module, "_abort_executor", executor);
    }
    return executor;
}

void shutdown_abort_executor() {
    HeldLock lock(mattr("_abort_executor_lock"));
    nb::object executor = mattr("_abort_executor");
    if (executor.is_none())
        return;
    executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = false);
    nb::setattr(g_module, "_abort_executor", nb::none());
}

bool starts_with_task_prefix(nb::handle item_id) {
    return truthy(item_id.attr("startswith")("task-"));
}

// One abort run: stops the item's auto-annotation task, then calls the callback.
void run_abort(nb::handle runner, nb::handle item_id, nb::handle callback) {
    nb::object logger = mattr("logger");
    try {
        as_python_errors([&] {
            if (!starts_with_task_prefix(item_id))
                return;
            nb::object task_id = mattr("extract_task_id_from_runner_item_id")(item_id);
            HeldLock lock(runner.attr("auto_annotation_tasks_lock"));
            nb::object tasks = runner.attr("auto_annotation_tasks");
            if (!truthy(tasks.attr("__contains__")(task_id)))
                return;
            nb::object task = tasks[task_id];
            nb::object task_item_id = task.attr("item_id");
            if (task_item_id.equal(item_id)) {
                logger.attr("info")("Stopping auto-annotation task '%s'", task_id);
                if (PyObject_DelItem(tasks.ptr(), task_id.ptr()) != 0)
                    throw nb::python_error();
                task.attr("stop")("wait"_a = false);
            } else {
                logger.attr("warning")("Ignoring request to stop auto-annotation task with ID '%s' because "
                                       "cancellation item_id %s does not match current task item_id %s.",
                                       task_id, item_id, task_item_id);
            }
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_with_exception(logger, "warning", e, "Stopping auto-annotation task raised exception for item_id %s",
                           item_id);
    }
    try {
        as_python_errors([&] { callback(item_id); });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_with_exception(logger, "warning", e, "Abort callback raised exception for item_id %s", item_id);
    }
}

void trigger_abort(nb::handle runner, nb::handle item_id) {
    nb::object callback;
    {
        HeldLock lock(mattr("_abort_callback_lock"));
        callback = mattr("_abort_callback");
    }
    if (item_id.is_none() || !truthy(item_id))
        return;
    if (!truthy(callback) && !starts_with_task_prefix(item_id))
        return;
    nb::object logger = mattr("logger");
    {
        HeldLock lock(mattr("_recently_aborted_lock"));
        nb::object ids = mattr("_recently_aborted_ids");
        nb::object id_set = mattr("_recently_aborted_ids_set");
        if (truthy(id_set.attr("__contains__")(item_id))) {
            logger.attr("debug")("Skipping duplicate abort for item_id %s", item_id);
            return;
        }
        nb::object maxlen = ids.attr("maxlen");
        if (!maxlen.is_none() && nb::len(ids) >= nb::cast<size_t>(maxlen) && nb::len(ids) > 0)
            id_set.attr("discard")(ids[0]);
        ids.attr("append")(item_id);
        id_set.attr("add")(item_id);
    }
    logger.attr("info")("Abort item id '%s'", item_id);
    nb::object run = nb::cpp_function([runner = nb::borrow(runner), item_id = nb::borrow(item_id),
                                       callback]() { run_abort(runner, item_id, callback); },
                                      nb::name("_run_abort"));
    try {
        nb::object executor = mattr("_get_abort_executor")();
        executor.attr("submit")(run);
    } catch (nb::python_error &) {
        // The run was not queued: take the id out again, so that this cancellation is not taken for
        // a duplicate when it comes again.
        HeldLock lock(mattr("_recently_aborted_lock"));
        nb::object id_set = mattr("_recently_aborted_ids_set");
        if (truthy(id_set.attr("__contains__")(item_id))) {
            id_set.attr("discard")(item_id);
            nb::object ids = mattr("_recently_aborted_ids");
            if (truthy(ids.attr("__contains__")(item_id)))
                ids.attr("remove")(item_id);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Control connection
// ---------------------------------------------------------------------------------------------

struct ControlIdentity {
    nb::object control_runner_id;
    nb::object runner_replica_id;
    nb::object user_app_id;
    nb::object nodepool_id;
    nb::object compute_cluster_id;
    nb::object auth_helper;
};

nb::object control_opening_message(const ControlIdentity &id) {
    nb::object status = mattr("status_pb2")
                            .attr("Status")("code"_a = mattr("status_code_pb2").attr("RUNNER_STREAM_START"),
                                            "description"_a = "Control connection");
    return mattr("service_pb2")
        .attr("PostRunnerItemOutputsRequest")(
            "user_app_id"_a = id.user_app_id, "runner_id"_a = id.control_runner_id,
            "runner_replica_id"_a = id.runner_replica_id, "nodepool_id"_a = id.nodepool_id,
            "compute_cluster_id"_a = id.compute_cluster_id, "status"_a = status);
}

bool is_cancellation(nb::handle response) {
    nb::object items = response.attr("runner_items");
    if (nb::len(items) != 1)
        return false;
    nb::object code = items[0].attr("processing_info").attr("status").attr("code");
    return code.equal(mattr("status_code_pb2").attr("RUNNER_ITEM_CANCELLED"));
}

void pause(const StateRef &state, double seconds) {
    if (state)
        state->pause(seconds);
    else
        glue::sleep(seconds);
}

// Unregisters the pass's call however its listening ends.
class RegisteredCall {
public:
    RegisteredCall(nb::handle runner, nb::handle call) : runner_(nb::borrow(runner)), call_(nb::borrow(call)) {
        runner_.attr("_register_stream")(call_);
        active_ = true;
    }
    void unregister() {
        active_ = false;
        runner_.attr("_unregister_stream")(call_);
    }
    ~RegisteredCall() {
        if (!active_)
            return;
        if (!PyGILState_Check()) {
            runner_.release();
            call_.release();
            return;
        }
        try {
            unregister();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("unregistering the control stream");
        }
    }
    RegisteredCall(const RegisteredCall &) = delete;
    RegisteredCall &operator=(const RegisteredCall &) = delete;

private:
    nb::object runner_;
    nb::object call_;
    bool active_ = false;
};

void control_pass(nb::handle runner, const ControlIdentity &id, const StateRef &state) {
    nb::object send_queue;
    nb::object call;
    bool no_stub = false;
    try {
        as_python_errors([&] {
            nb::object stub = runner.attr("stub");
            if (stub.is_none()) {
                no_stub = true;
                pause(state, kControlPause);
                return;
            }
            nb::object end_of_queue = mattr("END_OF_QUEUE");
            send_queue = nb::module_::import_("queue").attr("Queue")();
            send_queue.attr("put")(control_opening_message(id));
            // Pulled by gRPC on its own thread: a builtin iterator over the queue's get, so that no
            // native frame of ours sits on that thread while it waits.
            nb::object requests = builtin("iter")(send_queue.attr("get"), end_of_queue);
            nb::object request_id =
                nb::str("runner-control-") + nb::str(nb::module_::import_("uuid").attr("uuid4")().attr("hex"));
            nb::object metadata = nb::make_tuple(nb::make_tuple(mattr("REQ_ID_METADATA_REQUEST_KEY"), request_id),
                                                 id.auth_helper.attr("metadata")[0]);
            call = stub.attr("ProcessRunnerItems")(requests, "metadata"_a = metadata, "timeout"_a = nb::none(),
                                                   "wait_for_ready"_a = false);
            RegisteredCall registered(runner, call);
            // A stop between the test of the stop flag and the registration did not see this call.
            if (truthy(runner.attr("is_stop")))
                call.attr("cancel")();
            nb::object logger = mattr("logger");
            logger.attr("info")("Control connection established, listening for cancellations...");
            nb::object responses = builtin("iter")(call);
            for (;;) {
                PyObject *next = PyIter_Next(responses.ptr());
                if (!next) {
                    if (PyErr_Occurred())
                        throw nb::python_error();
                    break;
                }
                nb::object response = nb::steal(next);
                if (!is_cancellation(response))
                    continue;
                nb::object item_id = response.attr("runner_items")[0].attr("id");
                logger.attr("info")("Cancellation received on control connection for item_id: %s", item_id);
                mattr("_trigger_abort")(runner, item_id);
            }
            send_queue.attr("put")(end_of_queue);
            logger.attr("info")("Control connection stream ended, reconnecting...");
            registered.unregister();
        });
    } catch (nb::python_error &e) {
        // End the request side in every case: gRPC's thread that drains it would wait for ever.
        if (send_queue.is_valid())
            send_queue.attr("put")(mattr("END_OF_QUEUE"));
        if (!e.matches(PyExc_Exception))
            throw;
        // A call given up while still open is cancelled; cancelling one that has ended does nothing.
        if (call.is_valid())
            call.attr("cancel")();
        nb::object logger = mattr("logger");
        if (e.matches(nb::module_::import_("grpc").attr("RpcError")))
            log_with_exception(logger, "warning", e, "Control connection gRPC error, reconnecting in 5s...");
        else
            log_with_exception(logger, "error", e, "Control connection error, reconnecting in 5s...");
        pause(state, kControlErrorBackoff);
    }
    // No stub: the pass ends without its closing pause.
    if (!no_stub)
        pause(state, kControlPause);
}

void start_control_connection(nb::handle runner) {
    StateRef state = state_of(runner);
    struct Count {
        const StateRef &state;
        explicit Count(const StateRef &s) : state(s) {
            if (state)
                state->change_control_connections(1);
        }
        ~Count() {
            if (state)
                state->change_control_connections(-1);
        }
    } count(state);

    ControlIdentity id;
    id.control_runner_id = nb::str("control-") + nb::str(runner.attr("runner_id"));
    id.runner_replica_id = runner.attr("runner_replica_id");
    id.user_app_id = runner.attr("user_app_id");
    id.nodepool_id = runner.attr("nodepool_id");
    id.compute_cluster_id = runner.attr("compute_cluster_id");
    id.auth_helper = runner.attr("auth_helper");
    mattr("logger").attr("info")("Starting control connection with runner_id: %s", id.control_runner_id);
    while (!truthy(runner.attr("is_stop")))
        control_pass(runner, id, state);
    mattr("logger").attr("info")("Control connection stopped");
}

// ---------------------------------------------------------------------------------------------
// Process-tree clean-up
// ---------------------------------------------------------------------------------------------

[[noreturn]] void raise_errno(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

// "<text>" + str(error) of a caught Python error.
nb::object with_error_text(const char *text, nb::python_error &e) {
    return nb::str(text) + nb::str(e.value());
}

void set_parent_death_signal(nb::handle logger) {
    try {
        as_python_errors([&] {
            nb::object name = nb::module_::import_("ctypes.util").attr("find_library")("c");
            if (name.is_none() || !truthy(name)) {
                logger.attr("warning")("Could not find libc to set PR_SET_PDEATHSIG.");
                return;
            }
            nb::module_ ctypes = nb::module_::import_("ctypes");
            nb::object libc = ctypes.attr("CDLL")(name, "use_errno"_a = true);
            nb::object prctl = libc.attr("prctl");
            nb::object c_ulong = ctypes.attr("c_ulong");
            prctl.attr("argtypes") =
                builtin("list")(nb::make_tuple(ctypes.attr("c_int"), c_ulong, c_ulong, c_ulong, c_ulong));
            prctl.attr("restype") = ctypes.attr("c_int");
            nb::object result = prctl(1, static_cast<int>(SIGTERM), 0, 0, 0);
            if (nb::cast<long>(result) == 0) {
                logger.attr("info")("Set to SIGTERM when parent dies.");
                return;
            }
            nb::object err = ctypes.attr("get_errno")();
            nb::object err_name = nb::module_::import_("errno").attr("errorcode").attr("get")(err, "UNKNOWN");
            nb::object text = nb::str("Failed to set parent death signal via prctl: errno=") + nb::str(err) +
                              nb::str(" (") + nb::str(err_name) + nb::str(")");
            logger.attr("warning")(text);
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        logger.attr("warning")(with_error_text("Failed to set parent death signal: ", e));
    }
}

void reap_children_handler(nb::handle, nb::handle) {
    base_runner::reap_unwaited_children();
}

// SIGKILL to every descendant, then the previous handler (or an immediate exit).
void clean_up_children(nb::handle previous, nb::handle signum, nb::handle frame) {
    try {
        for (pid_t pid : base_runner::descendants_of(getpid())) {
            // A process that has gone already, or that we may not signal, is passed over.
            kill(pid, SIGKILL);
        }
    } catch (nb::python_error &e) {
        // The listing failed: the descendants not reached are left, the handler goes on.
        if (!e.matches(PyExc_OSError))
            throw;
    }
    if (PyCallable_Check(previous.ptr())) {
        previous(signum, frame);
        return;
    }
    nb::module_::import_("os").attr("_exit")(0);
}

void setup_process_group(nb::handle logger) {
    try {
        as_python_errors([&] {
            if (getpid() == getpgrp()) {
                logger.attr("info")("Already process group leader.");
            } else {
                if (setpgid(0, 0) != 0)
                    raise_errno(errno);
                logger.attr("info")("Created process group.");
            }
            if (!glue::is_main_thread()) {
                logger.attr("warning")("Not in main thread, skipping signal handlers for process cleanup.");
                return;
            }
            nb::module_ signal_mod = nb::module_::import_("signal");
            nb::object previous = signal_mod.attr("getsignal")(signal_mod.attr("SIGTERM"));
            nb::object handler = nb::cpp_function(
                [previous](nb::handle signum, nb::handle frame) { clean_up_children(previous, signum, frame); },
                nb::name("clean_up_children"), "signum"_a.none(), "frame"_a.none(),
                "SIGTERM handler that force-kills only child processes, then chains.");
            signal_mod.attr("signal")(signal_mod.attr("SIGTERM"), handler);
            nb::object reaper = nb::cpp_function(&reap_children_handler, nb::name("reap_children"),
                                                 "signum"_a.none(), "frame"_a.none());
            signal_mod.attr("signal")(signal_mod.attr("SIGCHLD"), reaper);
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        logger.attr("warning")(with_error_text("Failed to set up process group cleanup: ", e));
    }
}

void move_descendants_into_group(nb::handle logger) {
    try {
        as_python_errors([&] {
            pid_t group = getpgrp();
            for (pid_t pid : base_runner::descendants_of(getpid())) {
                if (setpgid(pid, group) == 0)
                    continue;
                int error = errno;
                if (error == ESRCH)
                    continue;
                if (error == EPERM || error == EACCES) {
                    errno = error;
                    nb::object exc =
                        nb::steal(PyObject_CallFunction(PyExc_OSError, "is", error, std::strerror(error)));
                    if (!exc.is_valid())
                        throw nb::python_error();
                    logger.attr("warning")("Failed to move child process %s into process group %s: %s",
                                           static_cast<long>(pid), static_cast<long>(group), exc);
                    continue;
                }
                raise_errno(error);
            }
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        logger.attr("warning")(with_error_text("Failed to reassign existing children to process group: ", e));
    }
}

void run_init_process(nb::handle self) {
    nb::object logger = self.attr("logger");
    if (!truthy(mattr("MORVANE_ENABLE_PROCESS_CLEANUP"))) {
        logger.attr("info")("process cleanup not enabled");
        return;
    }
    set_parent_death_signal(logger);
    setup_process_group(logger);
    move_descendants_into_group(logger);
}

// ---------------------------------------------------------------------------------------------
// BaseRunner: stub renewal and stream registry
// ---------------------------------------------------------------------------------------------

void check_not_shutting_down() {
    // The refusal that the interpreter's thread pools give once its shutdown has begun.
#if PY_VERSION_HEX >= 0x030D0000
    bool shutting_down = Py_IsFinalizing() != 0;
#else
    bool shutting_down = _Py_IsFinalizing() != 0;
#endif
    if (!shutting_down) {
        nb::object pools = nb::module_::import_("concurrent.futures.thread");
        shutting_down = truthy(nb::getattr(pools, "_shutdown", nb::bool_(false)));
    }
    if (shutting_down)
        raise_with(PyExc_RuntimeError, "cannot schedule new futures after interpreter shutdown");
}

void update_stub(nb::handle self, nb::handle current_active_stub) {
    if (!current_active_stub.is_none() && !current_active_stub.is(self.attr("stub")))
        return;
    HeldLock stub_lock(self.attr("_stub_update_lock"));
    if (!current_active_stub.is_none() && !current_active_stub.is(self.attr("stub")))
        return;
    nb::object logger = mattr("logger");
    try {
        as_python_errors([&] {
            check_not_shutting_down();
            nb::object timeout = mattr("GRPC_STREAM_READ_MESSAGE_TIMEOUT");
            auto call = start_daemon_call(self.attr("auth_helper").attr("get_stub_and_channel"), "stub-update");
            bool done = glue::wait_until(
                call->mutex, call->cv, [&] { return call->done; },
                glue::deadline_after(nb::cast<double>(timeout)));
            auto timed_out = [&] {
                logger.attr("warning")("Timed out creating new gRPC channel after %d seconds.", timeout);
            };
            if (!done) {
                // Abandoned: the call goes on by itself on its daemon thread and its result is dropped.
                timed_out();
                return;
            }
            if (call->error) {
                if (PyErr_GivenExceptionMatches(call->error, PyExc_TimeoutError)) {
                    timed_out();
                    return;
                }
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(call->error)), call->error);
                throw nb::python_error();
            }
            nb::object pair = builtin("tuple")(nb::handle(call->result));
            size_t size = nb::len(pair);
            if (size != 2)
                raise_with(PyExc_ValueError,
                           size < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(size) + ")"
                                    : "too many values to unpack (expected 2)");
            self.attr("stub") = pair[0];
            self.attr("channel") = pair[1];
            {
                HeldLock error_lock(self.attr("_error_lock"));
                self.attr("_conn_error_count") = 0;
                self.attr("_last_successful_conn_time") = nb::module_::import_("time").attr("time")();
            }
            logger.attr("info")("Successfully created new gRPC channel.");
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        nb::object report =
            nb::str("").attr("join")(nb::module_::import_("traceback").attr("format_exception")(e.value()));
        if (truthy(report.attr("__contains__")(mattr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR")))) {
            log_with_exception(logger, "error", e,
                               "Failed to create new gRPC channel due to interpreter shutdown");
            self.attr("is_stop") = true;
            if (StateRef state = state_of(self)) {
                state->request_stop();
                state->request_exit();
            }
        } else {
            log_with_exception(logger, "error", e, "Failed to create new gRPC channel");
        }
    }
}

void register_stream(nb::handle self, nb::handle stream) {
    HeldLock lock(self.attr("_active_streams_lock"));
    self.attr("_active_streams").attr("add")(stream);
}

void unregister_stream(nb::handle self, nb::handle stream) {
    HeldLock lock(self.attr("_active_streams_lock"));
    self.attr("_active_streams").attr("discard")(stream);
}

nb::str task_runner_item_ids(nb::handle self) {
    HeldLock lock(self.attr("auto_annotation_tasks_lock"));
    nb::list ids;
    for (nb::handle task : self.attr("auto_annotation_tasks").attr("values")())
        if (!truthy(task.attr("is_done")()))
            ids.append(task.attr("item_id"));
    if (nb::len(ids) == 0)
        return nb::str("");
    return nb::borrow<nb::str>(nb::str("task runner item ids: ") + nb::str(", ").attr("join")(ids));
}

// ---------------------------------------------------------------------------------------------
// BaseRunner: start, stop and forced stop
// ---------------------------------------------------------------------------------------------

void start(nb::handle self) {
    StateRef state = state_of(self);
    struct Running {
        const StateRef &state;
        explicit Running(const StateRef &s) : state(s) {
            if (state)
                state->change_starts(1);
        }
        ~Running() {
            if (state)
                state->change_starts(-1);
        }
    } running(state);

    self.attr("_run_init_process")();
    nb::object logger = self.attr("logger");
    if (truthy(mattr("MORVANE_CONTROL_CHANNEL_ENABLE"))) {
        nb::object thread =
            nb::module_::import_("threading")
                .attr("Thread")("target"_a = mattr("_start_control_connection"), "args"_a = nb::make_tuple(self),
                                "name"_a = "control-connection", "daemon"_a = true);
        thread.attr("start")();
        logger.attr("info")("Control connection thread started");
    } else {
        logger.attr("info")("Control connection thread disabled by MORVANE_CONTROL_CHANNEL_ENABLE");
    }
    self.attr("_long_poll_loop")();
}

// Steps 4 to 7 of a stop: the tasks, the streams, the polling pool, the abort pool. With
// `only_free_locks`, a step whose lock is taken is skipped instead of waited for.
void stop_steps(nb::handle self, bool forced, bool only_free_locks = false) {
    auto take = [&](const char *name) {
        return only_free_locks ? std::make_unique<HeldLock>(self.attr(name), std::try_to_lock)
                               : std::make_unique<HeldLock>(self.attr(name));
    };
    if (auto lock = take("auto_annotation_tasks_lock"); lock->held()) {
        nb::object tasks = builtin("list")(self.attr("auto_annotation_tasks").attr("values")());
        for (nb::handle task : tasks)
            task.attr("stop")("wait"_a = !forced);
    }
    if (auto lock = take("_active_streams_lock"); lock->held()) {
        nb::object streams = builtin("list")(self.attr("_active_streams"));
        for (nb::handle stream : streams)
            stream.attr("cancel")();
    }
    if (nb::hasattr(self, "pool")) {
        nb::object pool = self.attr("pool");
        if (truthy(pool)) {
            if (forced)
                pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
            else if (!only_free_locks)
                pool.attr("shutdown")("wait"_a = true);
        }
    }
    if (!forced)
        mattr("shutdown_abort_executor")();
}

void stop_runner(nb::handle self, bool forced, nb::handle signum) {
    self.attr("is_stop") = true;
    if (StateRef state = state_of(self))
        state->request_stop();
    mattr("HealthProbeRequestHandler").attr("is_alive") = false;
    {
        LoggingErrorsSuppressed guard;
        mattr("logger").attr("info")(forced ? "Force stopping runner..." : "Stopping runner...");
    }
    if (!signum.is_none() && glue::is_main_thread()) {
        // Running as a signal handler: the interrupted code on this thread may hold the task lock, the
        // streams lock or a lock of the pools, and would never get to release it while the handler
        // waited for it. The remaining steps run, in their order, on a thread of their own, which
        // takes each lock once it is free.
        nb::object steps = nb::cpp_function([runner = nb::borrow(self), forced]() { stop_steps(runner, forced); },
                                            nb::name("stop_steps"));
        try {
            nb::module_::import_("threading")
                .attr("Thread")("target"_a = steps, "name"_a = "runner-stop")
                .attr("start")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_RuntimeError))
                throw;
            // No new thread at interpreter shutdown: do here what needs no lock held elsewhere; a
            // stop already under way on this thread (the exit hook) does the rest.
            stop_steps(self, forced, true);
        }
        return;
    }
    stop_steps(self, forced);
}

// Registered to run before the interpreter joins its threads at exit: stops a started runner while
// polling threads, tasks or the control connection may still run, so that those threads end and the
// exit does not wait for them for ever; then waits, briefly, until the control connection has left
// native code. This holds also for a runner whose start() still runs on another thread: once the
// interpreter is exiting, its thread pools refuse new work, so such a runner could not go on polling
// anyway, and stopping it first keeps it from opening new calls while the interpreter shuts down.
void stop_before_thread_join(nb::handle self) {
    try {
        StateRef state = state_of(self);
        if (!state)
            return;
        // A runner that was never started has no thread to end; one stopped already (a SIGTERM, a
        // direct call) is not stopped again here. The exit hook repeats the stop after the joins.
        if (state->was_started() && !truthy(self.attr("is_stop")))
            self.attr("stop")();
        if (state->stopping()) {
            state->request_exit();
            state->wait_control_connections_ended(kControlExitWait);
            // A start() running on a daemon thread returns once its loops have ended; let it leave native
            // code now, while the interpreter still runs: after finalization began it could not.
            state->wait_starts_returned(kControlExitWait);
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("stopping the runner at exit");
    }
}

// ---------------------------------------------------------------------------------------------
// BaseRunner: construction and the rest of the class
// ---------------------------------------------------------------------------------------------

nb::object new_lock() {
    return nb::module_::import_("threading").attr("Lock")();
}

nb::object permits_from(nb::handle num_parallel_polls) {
    std::optional<std::string> text = glue::env_text("MORVANE_MAX_BATCH_SIZE");
    nb::object int_ = builtin("int");
    if (!text) {
        nb::object value = int_(num_parallel_polls);
        if (nb::cast<long long>(value) < 1)
            raise_with(PyExc_ValueError, "num_parallel_polls must be at least 1 when MORVANE_MAX_BATCH_SIZE is "
                                         "unset (it sizes the input semaphore), got " +
                                             nb::cast<std::string>(nb::repr(num_parallel_polls)));
        return value;
    }
    nb::str raw(text->c_str(), text->size());
    if (!truthy(raw.attr("strip")()))
        raise_with(PyExc_ValueError, "MORVANE_MAX_BATCH_SIZE is set but empty: it must be a positive integer");
    nb::object value = int_(raw);
    if (nb::cast<long long>(value) < 1)
        raise_with(PyExc_ValueError, "MORVANE_MAX_BATCH_SIZE must be a positive integer, got " +
                                         nb::cast<std::string>(nb::repr(raw)));
    return value;
}

void runner_init(nb::handle self, nb::handle runner_id, nb::handle nodepool_id, nb::handle compute_cluster_id,
                 nb::handle user_id, nb::handle /*check_runner_exists*/, nb::handle base_url, nb::handle pat,
                 nb::handle token, nb::handle num_parallel_polls, nb::handle /*health_check_port*/,
                 nb::kwargs kwargs) {
    nb::module_ os = nb::module_::import_("os");
    nb::module_ threading = nb::module_::import_("threading");

    // 1. The user id.
    nb::object resolved = nb::borrow(user_id);
    if (resolved.is_none() || !truthy(resolved))
        resolved = os.attr("environ").attr("get")("MORVANE_USER_ID", "");
    if (!truthy(resolved))
        raise_with(mattr("UserError"),
                   "Set MORVANE_USER_ID as environment variables or pass user_id as input arguments");

    // Native state first: a SIGTERM during the rest of construction already runs stop().
    self.attr(kStateAttr) = nb::type<RunnerState>()();

    // 2, 3. Identifiers, logger, the Runner message.
    self.attr("runner_id") = runner_id;
    self.attr("nodepool_id") = nodepool_id;
    self.attr("compute_cluster_id") = compute_cluster_id;
    self.attr("user_id") = resolved;
    self.attr("logger") = mattr("logger");
    nb::dict fields;
    for (auto [key, value] : kwargs)
        fields[key] = value;
    fields["id"] = runner_id;
    self.attr("kwargs") = fields;
    PyObject *info = PyObject_Call(mattr("resources_pb2").attr("Runner").ptr(), nb::tuple().ptr(), fields.ptr());
    if (!info)
        throw nb::python_error();
    self.attr("runner_info") = nb::steal(info);

    // 4, 5. Polling loops, stop flag, permits.
    self.attr("num_parallel_polls") = num_parallel_polls;
    self.attr("is_stop") = false;
    nb::object permits = permits_from(num_parallel_polls);
    self.attr("input_semaphore") = mattr("MultiAcquireSemaphore")(permits);
    self.attr("max_batch_inputs") = permits;

    // 6 to 9. Locks, task table, connection-error accounting, stream registry, replica id.
    self.attr("_stop_lock") = new_lock();
    self.attr("auto_annotation_tasks_lock") = new_lock();
    self.attr("auto_annotation_tasks") = nb::dict();
    self.attr("max_conn_error_interval_sec") =
        glue::env_int("MAX_CONN_ERROR_INTERVAL_SEC", mattr("MAX_CONN_ERROR_INTERVAL_SEC"));
    self.attr("_last_successful_conn_time") = nb::module_::import_("time").attr("time")();
    self.attr("_conn_error_count") = 0;
    self.attr("_error_lock") = new_lock();
    self.attr("_active_streams") = nb::set();
    self.attr("_active_streams_lock") = new_lock();
    nb::object replica = os.attr("environ").attr("get")("MORVANE_RUNNER_REPLICA_ID");
    if (replica.is_none())
        replica = nb::module_::import_("uuid").attr("uuid4")().attr("hex");
    self.attr("runner_replica_id") = replica;

    // 10. Health flags, on the handler class itself.
    nb::object health = mattr("HealthProbeRequestHandler");
    health.attr("is_alive") = false;
    health.attr("is_ready") = false;
    health.attr("is_startup") = false;

    // 11, 12. SIGTERM handler (main thread only) and exit hooks.
    nb::object stop = self.attr("stop");
    if (glue::is_main_thread()) {
        nb::module_ signal_mod = nb::module_::import_("signal");
        signal_mod.attr("signal")(signal_mod.attr("SIGTERM"), stop);
    }
    nb::module_::import_("atexit").attr("register")(stop);
    try {
        nb::object hook = nb::cpp_function([runner = nb::borrow(self)]() { stop_before_thread_join(runner); },
                                           nb::name("_stop_before_thread_join"));
        threading.attr("_register_atexit")(hook);
    } catch (nb::python_error &e) {
        // Constructed while the interpreter is already shutting down: the exit hook alone remains.
        if (!e.matches(PyExc_RuntimeError))
            throw;
    }

    // 13. The client base.
    mattr("BaseClient")
        .attr("__init__")(self, "user_id"_a = resolved, "app_id"_a = "", "base"_a = base_url, "pat"_a = pat,
                          "token"_a = token);

    // 14, 15. The first stub.
    self.attr("_stub_update_lock") = new_lock();
    self.attr("stub") = nb::none();
    self.attr("channel") = nb::none();
    self.attr("_update_stub")();
}

nb::object runner_getattr(nb::handle self, nb::str name) {
    PyObject *info = PyObject_GenericGetAttr(self.ptr(), nb::str("runner_info").ptr());
    if (!info) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                     name.ptr());
        throw nb::python_error();
    }
    return nb::getattr(nb::steal(info), name);
}

nb::str runner_str(nb::handle self) {
    nb::object info = self.attr("runner_info");
    nb::list entries;
    for (nb::handle key : self.attr("kwargs"))
        if (nb::hasattr(info, key))
            entries.append(nb::str(key) + nb::str("=") + nb::str(nb::getattr(info, key)));
    return nb::borrow<nb::str>(nb::str("Runner Details: \n") + nb::str(", ").attr("join")(entries) +
                               nb::str("\n"));
}

bool check_admission(nb::handle) {
    if (!truthy(mattr("is_server_running")()))
        return true;
    return truthy(mattr("HealthProbeRequestHandler").attr("is_ready"));
}

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------

// Binds a native type once per process (a retried import runs the module body again) and puts it
// on the module.
template <typename T, typename Bind> void bind_once(nb::module_ &m, const char *name, Bind &&bind) {
    if (nb::type<T>().is_valid()) {
        m.attr(name) = nb::type<T>();
        return;
    }
    bind();
}

// Binds a private native type and takes it off the module again: only its instances are used. The
// type is kept alive for the life of the process (the binding registry does not own it).
template <typename T, typename Bind> void bind_hidden_once(nb::module_ &m, const char *name, Bind &&bind) {
    if (nb::type<T>().is_valid())
        return;
    bind();
    m.attr(name).inc_ref();
    nb::delattr(m, name);
}

void bind_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names)
        m.attr(name) = glue::from_import(module, name);
}

struct ChildReapingHold {
    std::optional<base_runner::ChildSpawnGuard> guard;
};

void body(nb::module_ &m) {
    // Runners, their signal handlers and exit hooks, and the module state live until the very end of
    // the interpreter by design: what is still referenced at that point is no leak.
    nb::set_leak_warnings(false);
    if (g_module != m.ptr()) {
        Py_XDECREF(g_module);
        g_module = nb::borrow(m).release().ptr();
    }
    m.attr("__doc__") = "Interface to the platform's runner API.";

    // Standard modules.
    for (const char *name : {"abc", "atexit", "collections", "contextlib", "contextvars", "ctypes", "errno",
                             "logging", "os", "queue", "signal", "sys", "threading", "time", "traceback", "uuid"})
        m.attr(name) = glue::import(name);
    glue::import("ctypes.util");
    // Imported now so that its exit hook, which joins pool threads, is registered before any
    // runner's, and runs after it.
    glue::import("concurrent.futures.thread");
    m.attr("concurrent") = glue::import("concurrent");

    // Outside packages.
    m.attr("grpc") = glue::import("grpc");
    bind_from(m, "morvane.client.base", {"BaseClient"});
    bind_from(m, "morvane.utils.logging", {"clear_logger_context", "logger", "set_logger_context"});
    bind_from(m, "morvane_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    bind_from(m, "morvane_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});

    // The package's own modules.
    bind_from(m, "morvane_protocol.auto_annotation_task",
              {"AutoAnnotationTask", "extract_task_id_from_runner_item_id"});
    bind_from(m, "morvane_protocol.utils.buffered_stream", {"UnbufferedStream"});
    bind_from(m, "morvane_protocol.utils.constants",
              {"END_OF_QUEUE", "GRPC_STREAM_FUTURE_TIMEOUT", "GRPC_STREAM_READ_MESSAGE_TIMEOUT",
               "MAX_CONN_ERROR_INTERVAL_SEC", "MAX_CONN_ERRORS", "REQ_ID_METADATA_KEY",
               "REQ_ID_METADATA_REQUEST_KEY", "REQUEST_STREAM_TOTAL_TIMEOUT", "TIME_BEFORE_RETRY",
               "TIME_BETWEEN_STREAM_REQUESTS", "TIME_DELAY_BETWEEN_THREAD_STARTS", "TIME_TO_WAIT_FOR_DELETION",
               "TRACING_METADATA_KEY", "RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"});
    bind_from(m, "morvane_protocol.utils.health", {"HealthProbeRequestHandler", "is_server_running"});

    // Module-level names.
    m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR") = "cannot schedule new futures after";
    m.attr("EXTRA_LOGS") = glue::env_flag("EXTRA_LOGS", "false");
    m.attr("MORVANE_CONTROL_CHANNEL_ENABLE") = glue::env_flag("MORVANE_CONTROL_CHANNEL_ENABLE", "true");
    m.attr("MORVANE_ENABLE_PROCESS_CLEANUP") = glue::env_flag("MORVANE_ENABLE_PROCESS_CLEANUP", "false");
    m.attr("MAX_RUNNER_RESPONSE_SIZE") = 134217728;

    bind_hidden_once<LoggingErrorGuard>(m, "_LoggingErrorGuard", [&] {
        nb::class_<LoggingErrorGuard>(m, "_LoggingErrorGuard")
            .def(nb::init<>())
            .def("__enter__",
                 [](LoggingErrorGuard &g) {
                     nb::module_ logging = nb::module_::import_("logging");
                     g.saved = logging.attr("raiseExceptions");
                     logging.attr("raiseExceptions") = false;
                 })
            .def("__exit__", [](LoggingErrorGuard &g, nb::args) {
                if (g.saved.is_valid())
                    nb::module_::import_("logging").attr("raiseExceptions") = g.saved;
                return false;
            });
    });
    m.def(
        "_suppress_logging_io_error", [] { return nb::type<LoggingErrorGuard>()(); },
        "Suppresses the errors of logging handlers for a block.\n\n"
        "Logging inside exit hooks can fail once the interpreter has closed its output streams; "
        "those failures would print tracebacks.");

    m.attr("_item_id_context") =
        glue::import("contextvars").attr("ContextVar")("item_id", "default"_a = nb::none());
    m.def("_default_abort_callback", &default_abort_callback, "item_id"_a);
    m.attr("_abort_callback") = m.attr("_default_abort_callback");
    m.attr("_abort_callback_lock") = new_lock();
    m.attr("_abort_executor") = nb::none();
    m.attr("_abort_executor_lock") = new_lock();

    base_runner::define_polling_functions(m);

    m.attr("_recently_aborted_ids") = glue::import("collections").attr("deque")("maxlen"_a = 1000);
    m.attr("_recently_aborted_ids_set") = nb::set();
    m.attr("_recently_aborted_lock") = new_lock();

    m.def("get_item_id", &get_item_id,
          "The id of the work item that the current thread is serving, or None outside a request.\n\n"
          "Pass it as the request identifier when calling an outside inference server, so that a "
          "cancellation of the item can abort that request.");
    m.def("register_item_abort_callback", &register_item_abort_callback, "callback"_a.none(),
          "Installs the one abort callback of the process, called with the id of every cancelled item.\n\n"
          "Call it once during model initialisation. The callback may be called from any thread and "
          "must be idempotent: harmless when called again with the same id.");
    m.def("_get_abort_executor", &get_abort_executor);
    m.def("shutdown_abort_executor", &shutdown_abort_executor,
          "Shuts the abort pool down without waiting; aborts already queued still run.");
    m.def("_trigger_abort", &trigger_abort, "base_runner"_a, "item_id"_a.none());
    m.def("_start_control_connection", &start_control_connection, "base_runner"_a);

    // Children that the package waits for itself are left alone by the SIGCHLD reaper.
    bind_hidden_once<ChildReapingHold>(m, "_ChildReapingHold", [&] {
        nb::class_<ChildReapingHold>(m, "_ChildReapingHold")
            .def(nb::init<>())
            .def("__enter__", [](ChildReapingHold &h) { h.guard.emplace(); })
            .def("__exit__", [](ChildReapingHold &h, nb::args) {
                h.guard.reset();
                return false;
            });
    });
    m.def(
        "_hold_child_reaping", [] { return nb::type<ChildReapingHold>()(); },
        "A context manager that holds back the reaping of exited children while a child that will be "
        "waited for is started and its pid registered.");
    m.def(
        "_register_waited_child", [](long pid) { base_runner::register_waited_child(static_cast<pid_t>(pid)); },
        "pid"_a, "Leaves the child `pid` to the code that waits for it: the SIGCHLD reaper skips it.");
    m.def(
        "_unregister_waited_child",
        [](long pid) { base_runner::unregister_waited_child(static_cast<pid_t>(pid)); }, "pid"_a,
        "Ends the registration of `pid` once it has been waited for.");

    // Classes.
    glue::make_exception(m, "UserError", PyExc_Exception, "User Error");
    bind_once<MultiAcquireSemaphore>(m, "MultiAcquireSemaphore", [&] {
        nb::class_<MultiAcquireSemaphore>(
            m, "MultiAcquireSemaphore",
            "Semaphore that allows acquiring multiple permits at once and releasing multiple permits at once.")
            .def(nb::init<std::int64_t>(), "value"_a)
            .def("acquire", &MultiAcquireSemaphore::acquire, "n"_a = 1)
            .def("release", &MultiAcquireSemaphore::release, "n"_a = 1)
            .def_prop_ro("_value", &MultiAcquireSemaphore::value)
            .def_prop_ro("_waiters", [](const MultiAcquireSemaphore &s) {
                nb::list counts;
                for (auto c : s.waiting())
                    counts.append(c);
                return nb::tuple(counts);
            });
    });
    bind_hidden_once<RunnerState>(m, "_RunnerState",
                                  [&] { nb::class_<RunnerState>(m, "_RunnerState").def(nb::init<>()); });

    nb::module_ abc = nb::module_::import_("abc");
    glue::PyClass cls(m, "BaseRunner", {mattr("BaseClient"), mattr("HealthProbeRequestHandler"), abc.attr("ABC")},
                      "Base class for remote inference runners. This should be subclassed with the actual "
                      "inference model implementation, and calling start() on the subclass starts the run loop.",
                      abc.attr("ABCMeta"));
    cls.def("__init__", &runner_init, "runner_id"_a, "nodepool_id"_a, "compute_cluster_id"_a,
            "user_id"_a = nb::none(), "check_runner_exists"_a = true, "base_url"_a = kDefaultBaseUrl,
            "pat"_a = nb::none(), "token"_a = nb::none(), "num_parallel_polls"_a = 4, "health_check_port"_a = 8080,
            "kwargs"_a,
            "Creates a runner for an existing runner id of the API.\n\n"
            "pat and token can also come from the MORVANE_PAT and MORVANE_SESSION_TOKEN environment "
            "variables; further keyword arguments are fields of the Runner message.");
    cls.def("_update_stub", &update_stub, "current_active_stub"_a = nb::none());
    cls.def("_register_stream", &register_stream, "stream"_a);
    cls.def("_unregister_stream", &unregister_stream, "stream"_a);
    cls.def("_task_runner_item_ids", &task_runner_item_ids);
    cls.def("_run_init_process", &run_init_process,
            "Prepares the clean-up of the process tree, so that a forceful termination (a zombie GPU worker, "
            "a pod deleted with a grace period of 0) leaves no orphaned or zombie descendant behind.");
    cls.def("start", &start,
            "Asks the API for work, runs the model on the inputs, posts the results back and asks for more "
            "work again. Also starts a dedicated control connection for listening to cancellation signals.");
    // The stop methods are handed out as the SIGTERM handler and as exit hooks: they bind like Python
    // functions, so that signal.getsignal(SIGTERM) == runner.stop and atexit.unregister(runner.stop) work.
    cls.def_function(
        "stop", [](nb::handle self, nb::handle signum, nb::handle) { stop_runner(self, false, signum); },
        "self"_a, "signum"_a = nb::none(), "frame"_a = nb::none());
    cls.def_function(
        "force_stop", [](nb::handle self, nb::handle signum, nb::handle) { stop_runner(self, true, signum); },
        "self"_a, "signum"_a = nb::none(), "frame"_a = nb::none());
    cls.def_abstract("get_runner_item_output_for_status",
                     "set_runner_item_output_status() not implemented in base class.");
    cls.def_abstract("runner_item_predict", "runner_item_predict() not implemented");
    cls.def_abstract("runner_item_generate", "runner_item_generate() not implemented");
    cls.def_abstract("runner_item_stream", "runner_item_stream() not implemented");
    cls.def_property_readonly("admission_control_backoff",
                              [](nb::handle) -> nb::object { return mattr("TIME_BEFORE_RETRY"); });
    cls.def("check_admission", &check_admission,
            "Whether the runner is ready to accept new work; override it for custom admission control.");
    base_runner::define_polling_members(cls);
    cls.def("__getattr__", &runner_getattr, "name"_a);
    cls.def("__str__", &runner_str);
    nb::object runner_class = cls.finish();

    nb::object vars = runner_class.attr("__dict__");
    vars["get_runner_item_output_for_status"].attr("__doc__") =
        "Makes the RunnerItemOutput of a failed work item from its status: puts the error message into the "
        "output's sub-message during exception handling, where only a status is at hand.";
    vars["runner_item_predict"].attr("__doc__") =
        "Runs the model on one work item and returns its RunnerItemOutput.";
    vars["runner_item_generate"].attr("__doc__") =
        "Runs the model on one work item and returns an iterator of RunnerItemOutput.";
    vars["runner_item_stream"].attr("__doc__") =
        "Runs the model on an iterator of work items and returns an iterator of RunnerItemOutput.";
    vars["admission_control_backoff"].attr("__doc__") =
        "The time in seconds to wait before retrying admission control.";
}

glue::ModuleRegistrar reg("morvane_protocol.base_runner", false, &body);

} // namespace
