#include "glue/daemon_call.hpp"
#include "glue/threads.hpp"

#include "glue/errors.hpp"

#include <memory>

namespace glue {

namespace {

using namespace nb::literals;

// Shared by the waiting caller and the daemon thread; raw references only (see the header).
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

constexpr const char *kCapsuleName = "morvane_protocol.glue.DaemonCall";

PyObject *run_call(PyObject *capsule, PyObject *) {
    DaemonCall *call = native_thread_state<DaemonCall>(capsule);
    PyObject *result = PyObject_CallNoArgs(call->fn);
    PyObject *error = result ? nullptr : take_raised_exception();
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->result = result;
        call->error = error;
        call->done = true;
    }
    call->cv.notify_all();
    Py_RETURN_NONE;
}

PyMethodDef g_run_call_def = {"run", run_call, METH_NOARGS, nullptr};

std::shared_ptr<DaemonCall> start(nb::handle fn, const char *thread_name) {
    auto call = std::make_shared<DaemonCall>();
    call->fn = nb::borrow(fn).release().ptr();
    start_native_daemon_thread(call, g_run_call_def, kCapsuleName, thread_name);
    return call;
}

} // namespace

PyObject *take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    if (error && traceback)
        PyException_SetTraceback(error, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return error;
#endif
}

void start_native_daemon_thread_with(nb::handle capsule, PyMethodDef &def, const char *thread_name) {
    PyObject *target = PyCFunction_New(&def, capsule.ptr());
    if (!target)
        throw nb::python_error();
    make_thread(nb::steal(target), thread_name, true).attr("start")();
}

nb::object DaemonCallResult::value() const {
    if (error.is_valid())
        raise_object(error);
    return result;
}

DaemonCallResult call_on_daemon_thread(nb::handle fn, const char *thread_name, double seconds) {
    std::shared_ptr<DaemonCall> call = start(fn, thread_name);
    DaemonCallResult out;
    out.done = wait_until(
        call->mutex, call->cv, [&] { return call->done; }, deadline_after(seconds));
    if (out.done) {
        out.result = nb::borrow(call->result);
        out.error = nb::borrow(call->error);
    }
    return out;
}

} // namespace glue
