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

void destroy_capsule(PyObject *capsule) {
    delete static_cast<std::shared_ptr<DaemonCall> *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject *fetch_raised_exception() {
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

PyObject *run_call(PyObject *capsule, PyObject *) {
    DaemonCall *call = static_cast<std::shared_ptr<DaemonCall> *>(PyCapsule_GetPointer(capsule, kCapsuleName))->get();
    PyObject *result = PyObject_CallNoArgs(call->fn);
    PyObject *error = result ? nullptr : fetch_raised_exception();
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
    auto *holder = new std::shared_ptr<DaemonCall>(call);
    PyObject *capsule = PyCapsule_New(holder, kCapsuleName, destroy_capsule);
    if (!capsule) {
        delete holder;
        throw nb::python_error();
    }
    nb::object cap = nb::steal(capsule);
    PyObject *target = PyCFunction_New(&g_run_call_def, cap.ptr());
    if (!target)
        throw nb::python_error();
    make_thread(nb::steal(target), thread_name, true).attr("start")();
    return call;
}

} // namespace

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
