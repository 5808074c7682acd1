#include "glue/exit_steps.hpp"

#include "glue/errors.hpp"
#include "glue/modules.hpp"
#include "glue/process.hpp"
#include "glue/threads.hpp"

#include <algorithm>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

struct Entry {
    ExitStep step;
    nb::object owner; // a weak reference; invalid for an entry without an owner
    void (*run_owner)(nb::handle);
    void (*run)();
    const char *what;
    pid_t pid; // the process that listed it: a forked child runs none of its parent's steps
};

// Never destroyed: a static destructor would run after the interpreter has gone.
std::vector<Entry> &entries() {
    static auto *list = new std::vector<Entry>();
    return *list;
}

// The class of the hooks registered by at_exit_after_joins, made at first use.
ProcessRef g_weak_hook_class;

bool foreign(const Entry &e) {
    return e.pid != process_id();
}

bool owner_gone(const Entry &e) {
    return foreign(e) || (e.owner.is_valid() && e.owner().is_none());
}

void prune() {
    auto &list = entries();
    list.erase(std::remove_if(list.begin(), list.end(), owner_gone), list.end());
}

// Calls the method that `hook` holds weakly, if its object still lives, in the process that registered it.
void call_weak_hook(nb::handle hook) {
    if (nb::cast<long>(hook.attr("_pid")) != static_cast<long>(process_id()))
        return;
    nb::object method = hook.attr("_method")();
    if (!method.is_none())
        method();
}

nb::object weak_hook_equals(nb::handle hook, nb::handle other) {
    nb::object method = hook.attr("_method")();
    if (method.is_none())
        return nb::borrow(Py_NotImplemented);
    return nb::bool_(method.equal(other));
}

nb::handle weak_hook_class() {
    if (!g_weak_hook_class)
        g_weak_hook_class.set(PyClass(nb::none(), "_WeakExitHook",
                                      {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                                      "Calls a bound method at interpreter exit, if its object still lives.")
                                  .def("__call__", &call_weak_hook)
                                  .def("__eq__", &weak_hook_equals)
                                  .finish());
    return g_weak_hook_class.get();
}

void run_entry(const Entry &e) {
    try {
        if (!e.owner.is_valid()) {
            e.run();
            return;
        }
        nb::object owner = e.owner(); // None once the owner is gone
        if (!owner.is_none())
            e.run_owner(owner);
    } catch (nb::python_error &error) {
        error.discard_as_unraisable(e.what);
    }
}

void run_listed(ExitStep step) {
    // A copy: an entry may list another one.
    std::vector<Entry> listed;
    for (auto it = entries().rbegin(); it != entries().rend(); ++it)
        if (it->step == step && !foreign(*it))
            listed.push_back(*it);
    for (const Entry &e : listed)
        run_entry(e);
}

} // namespace

void at_exit(ExitStep step, nb::handle owner, void (*run_owner)(nb::handle), const char *what) {
    prune();
    nb::object ref = nb::steal(PyWeakref_NewRef(owner.ptr(), nullptr));
    if (!ref.is_valid())
        throw nb::python_error();
    entries().push_back(Entry{step, std::move(ref), run_owner, nullptr, what, process_id()});
}

void at_exit(ExitStep step, void (*run)(), const char *what) {
    for (const Entry &e : entries())
        if (e.step == step && e.run == run && !foreign(e))
            return;
    entries().push_back(Entry{step, nb::object(), nullptr, run, what, process_id()});
}

void at_exit_after_joins(nb::handle callable) {
    nb::object hook = nb::borrow(callable);
    // An object that cannot be referred to weakly keeps the strong hook.
    if (PyMethod_Check(callable.ptr()) && PyType_SUPPORTS_WEAKREFS(Py_TYPE(PyMethod_GET_SELF(callable.ptr())))) {
        hook = weak_hook_class()();
        hook.attr("_method") = import("weakref").attr("WeakMethod")(callable);
        hook.attr("_pid") = static_cast<long>(process_id());
    }
    import("atexit").attr("register")(hook);
}

void run_exit_steps() {
    try {
        prune();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("listing the exit steps");
    }
    for (ExitStep step : {ExitStep::StopRunners, ExitStep::StopComponents, ExitStep::ShutHealthServers,
                          ExitStep::ReleaseStreamReaders, ExitStep::WakeNativeWaits}) {
        run_listed(step);
        if (step == ExitStep::StopComponents)
            stop_components_at_exit();
        else if (step == ExitStep::WakeNativeWaits)
            begin_exit(2.0);
    }
}

} // namespace morvane_protocol::glue
