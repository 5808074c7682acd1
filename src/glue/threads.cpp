#include "glue/threads.hpp"

#include "glue/errors.hpp"
#include "glue/process.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

// The owner and its thread are both held weakly: a thread that runs is kept by the interpreter's own table of
// running threads, and an ended one is nothing to stop or wait for. A strong reference here would keep the
// thread object of an ended component (and with it the thread's stack, which only a join or the object's end
// gives back) for as long as no other component is listed.
struct Entry {
    nb::object owner;  // a weak reference
    nb::object thread; // a weak reference
    const Component *kind;
    pid_t pid; // the process that listed it: a forked child stops none of its parent's components
};

// The object of a weak reference, or None once it has gone.
nb::object referent(const nb::object &ref) {
    return ref();
}

// Never destroyed: a static destructor would run after the interpreter has gone.
std::vector<Entry> &entries() {
    static auto *list = new std::vector<Entry>();
    return *list;
}

bool g_stopping = false; // guarded by the GIL

// Drops the entries whose thread has ended, and those of another process.
void prune() {
    auto &list = entries();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Entry &e) {
                                  if (e.pid != process_id())
                                      return true;
                                  nb::object thread = referent(e.thread);
                                  return thread.is_none() || !truthy(thread.attr("is_alive")());
                              }),
               list.end());
}

} // namespace

nb::object make_thread(nb::handle target, const char *name, std::optional<bool> daemon, nb::handle args) {
    nb::dict kwargs;
    kwargs["target"] = target;
    if (name)
        kwargs["name"] = name;
    if (args.is_valid())
        kwargs["args"] = args;
    if (daemon)
        kwargs["daemon"] = *daemon;
    nb::object thread_type = import("threading").attr("Thread");
    PyObject *thread = PyObject_Call(thread_type.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!thread)
        throw nb::python_error();
    return nb::steal(thread);
}

bool join(nb::handle thread, std::optional<double> timeout) {
    if (thread.is(import("threading").attr("current_thread")()))
        raise(PyExc_RuntimeError, "cannot join current thread");
    const bool main = is_main_thread();
    std::optional<Clock::time_point> deadline;
    if (timeout)
        deadline = deadline_after(std::max(*timeout, 0.0));
    // Polls the thread's state between short native waits, growing to kSignalSlice: a native wait is
    // listed for the exit hook, and the GIL is re-taken only through the glue (never by a wait of the
    // interpreter that finalization could end by unwinding this thread).
    utils::Mutex mutex;
    std::condition_variable cv;
    std::chrono::milliseconds slice{1};
    for (;;) {
        if (!truthy(thread.attr("is_alive")()))
            return true;
        if (!main && exiting())
            return false;
        auto now = Clock::now();
        if (deadline && now >= *deadline)
            return false;
        auto until = now + slice;
        if (deadline && *deadline < until)
            until = *deadline;
        wait_until(
            mutex, cv, [&] { return !main && exiting(); }, until);
        slice = std::min(slice * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kSignalSlice));
    }
}

void list_component(nb::handle owner, nb::handle thread, const Component &kind) {
    prune();
    nb::object owner_ref = nb::steal(PyWeakref_NewRef(owner.ptr(), nullptr));
    if (!owner_ref.is_valid())
        throw nb::python_error();
    nb::object thread_ref = nb::steal(PyWeakref_NewRef(thread.ptr(), nullptr));
    if (!thread_ref.is_valid())
        throw nb::python_error();
    entries().push_back(Entry{std::move(owner_ref), std::move(thread_ref), &kind, process_id()});
}

bool components_stopping() {
    return g_stopping;
}

void stop_components_at_exit() {
    g_stopping = true;
    const auto start = Clock::now();
    // A copy: a stop may list another component.
    std::vector<Entry> running;
    try {
        prune();
        running = entries();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("listing the running components at exit");
        return;
    }
    for (const Entry &e : running) {
        try {
            nb::object owner = referent(e.owner); // None once the owner is gone
            if (!owner.is_none())
                e.kind->stop(owner);
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("stopping a component at exit");
        }
    }
    for (const Entry &e : running) {
        try {
            nb::object thread = referent(e.thread); // None once it has ended and gone
            if (thread.is_none() || thread.is(import("threading").attr("current_thread")()))
                continue;
            double budget = e.kind->exit_budget();
            double left = budget - std::chrono::duration<double>(Clock::now() - start).count();
            join(thread, std::max(left, 0.0));
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("waiting for a component's thread at exit");
        }
    }
}

} // namespace morvane_protocol::glue
