// A thread pool whose pending queue is bounded: it blocks or drops when full.
//
// Submitted tasks wait in a bounded deque in front of an inner standard thread pool; one consumer
// thread hands the oldest pending task over whenever fewer than `max_workers` handed-over tasks are
// unfinished, so all waiting happens in the bounded deque.
//
// The pool's state (the deque, the counts and the pool's lock) lives in a native object, declared in
// thread_pool_state.hpp; this file holds the executor's methods and their binding.
#include "morvane_protocol/utils/thread_pool_state.hpp"

#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/locks.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "glue/threads.hpp"

namespace nb = nanobind;

namespace morvane_protocol {
namespace bounded_pool = utils::bounded_pool;
namespace {

using bounded_pool::PoolState;
using bounded_pool::StateRef;
using bounded_pool::Task;
using bounded_pool::TaskObjects;
using glue::Clock;

// The module object of the latest load: the wait time-out and the behaviour enumeration are read from
// it at use time.
glue::ProcessRef g_module;

double wait_timeout() {
    return nb::cast<double>(g_module.attr("_condition_wait_timeout_seconds"));
}

using glue::truthy;

void bind_state(nb::module_ &m) {
    // When reattach_bound_type reports that `_PoolState` is already bound, the type is not defined
    // a second time.
    if (glue::reattach_bound_type<PoolState>(m, "_PoolState"))
        return;
    // The collector slots let Python's garbage collector reach the references held by the pending
    // tasks, through PoolState::traverse and PoolState::clear.
    nb::class_<PoolState>(m, "_PoolState", nb::type_slots(glue::GcSlots<PoolState>::slots),
                          "Native state of a bounded thread pool.");
}

// ---------------------------------------------------------------------------------------------
// ThreadPoolExecutorLimitedDeque
// ---------------------------------------------------------------------------------------------

void pool_init(nb::handle self, long max_workers, long max_queue_size, nb::handle queue_full_behavior,
               nb::handle block_callback, nb::handle drop_callback) {
    // A size below 1 is refused here. max_workers is passed on to the standard ThreadPoolExecutor,
    // which refuses a value of zero or less itself.
    if (max_queue_size < 1)
        glue::raise(PyExc_ValueError, "max_queue_size must be greater than 0");
    nb::object executor = glue::import("concurrent.futures").attr("ThreadPoolExecutor");
    self.attr("_executor") = executor(nb::arg("max_workers") = max_workers);
    // The Python object takes ownership of the PoolState. Its destructor releases the references
    // of any tasks that are still pending.
    self.attr("_state") = nb::cast(new PoolState(max_workers, max_queue_size), nb::rv_policy::take_ownership);
    // The thread is a daemon, so it does not keep the interpreter alive at exit. It runs
    // `_consumer`, which reads `_state`, `_executor` and `_future_done_callback`.
    self.attr("_consumer_thread") = glue::make_thread(self.attr("_consumer"), nullptr, /*daemon=*/true);
    self.attr("_max_workers") = max_workers;
    self.attr("_max_queue_size") = max_queue_size;
    self.attr("_queue_full_behavior") = queue_full_behavior;
    self.attr("_block_callback") = block_callback;
    self.attr("_drop_callback") = drop_callback;
    // The consumer is started only after every attribute it reads has been set.
    self.attr("_consumer_thread").attr("start")();
}

// Removes the oldest pending task and hands it to the drop callback with one level of the lock
// released. The caller holds the lock.
void drop_one(nb::handle self, PoolState &state) {
    // The task leaves the deque even when there is no drop callback, and its references are then
    // released on return. An empty deque raises IndexError. pool_submit reaches this call only
    // when the deque is full, and max_queue_size is at least 1, so the deque cannot be empty
    // there.
    TaskObjects task = state.pop_front();
    nb::object callback = self.attr("_drop_callback");
    if (!truthy(callback))
        return;
    // One level of the re-entrant lock is released, so the consumer and other submitters can
    // proceed while the callback runs. Any state read before the callback can be stale afterwards,
    // which is why pool_submit tests full() again.
    state.lock.release();
    std::optional<nb::python_error> error;
    try {
        callback(task.fn, task.args, task.kwargs);
    } catch (nb::python_error &e) {
        error.emplace(std::move(e));
    }
    // The callback's error is held, not thrown, and is handed to reacquire along with the depth of
    // 1 to take back.
    state.lock.reacquire(1, error);
}

void pool_submit(nb::handle self, nb::handle fn, nb::args args, nb::kwargs kwargs) {
    StateRef ref(self);
    PoolState &state = ref.state;
    glue::HeldLock held(state.lock);
    // The loop tests again after every wait or drop, because the lock was released in between.
    // Example: max_queue_size 2, two tasks pending and DROP: the oldest is dropped, full() becomes
    // false, and the new task makes two again.
    while (state.full() && !state.is_shutdown()) {
        nb::object behaviour = self.attr("_queue_full_behavior");
        // The comparison is repeated on every pass and uses equality with the module's BLOCK, so
        // any other value drops.
        int block = glue::check(PyObject_RichCompareBool(
            behaviour.ptr(), g_module.attr("QueueFullBehavior").attr("BLOCK").ptr(), Py_EQ));
        if (block) {
            nb::object callback = self.attr("_block_callback");
            if (truthy(callback))
                callback(fn, args, kwargs);
            // The wait ends early when notify_all is called. This happens when the consumer takes
            // a task (take_front_locked), when a task ends, or at shutdown.
            state.wait(wait_timeout());
        } else {
            drop_one(self, state);
        }
    }
    // This test also covers a shutdown that happened while this call was waiting for room.
    if (state.is_shutdown())
        glue::raise(g_module.attr("SubmitAfterShutdownError"), bounded_pool::kSubmitAfterShutdown);
    state.append(fn, args, kwargs);
    // The notification wakes the consumer if it is waiting in take_next for work.
    state.notify_all();
}

// `submit(fn, *args, **kwargs)`: `fn` given by keyword is taken only when no positional argument is, as
// before; otherwise a keyword "fn" is one of the task's keyword arguments.
void submit_entry(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object fn;
    nb::object rest = args;
    // Example: submit(f, 1, fn=2) gives fn=f, args (1,) and kwargs {'fn': 2}. submit(fn=f, x=1)
    // gives fn=f, args () and kwargs {'x': 1}.
    if (nb::len(args) > 0) {
        fn = args[0];
        // Slicing from 1 to PY_SSIZE_T_MAX takes every positional argument after fn.
        rest = glue::steal_or_raise(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    } else if (glue::check(PyDict_Contains(kwargs.ptr(), nb::str("fn").ptr()))) {
        fn = kwargs.attr("pop")("fn");
    } else {
        glue::raise(PyExc_TypeError, "submit() missing 1 required positional argument: 'fn'");
    }
    pool_submit(self, fn, nb::borrow<nb::args>(rest), kwargs);
}

void pool_shutdown(nb::handle self, nb::handle wait, nb::handle cancel_futures) {
    StateRef ref(self);
    PoolState &state = ref.state;
    {
        glue::HeldLock held(state.lock);
        // This flag is set before anything is dropped, so a submitter that is blocked leaves its
        // loop and raises instead of appending.
        state.set_shutdown();
        if (truthy(cancel_futures))
            while (state.pending_size() > 0)
                drop_one(self, state);
        // The notification wakes blocked submitters and the consumer. The consumer then ends once
        // the deque is empty.
        state.notify_all();
    }
    if (truthy(wait)) {
        // Joining waits until the consumer has handed over every remaining task and found the
        // deque empty. The inner pool is then shut down below with wait=True.
        glue::join(self.attr("_consumer_thread"));
    } else if (state.leave_inner_shutdown_to_consumer(truthy(cancel_futures))) {
        // Shutting the inner pool down now would make it refuse the tasks that the consumer still hands
        // over, and they would be lost.
        return;
    }
    // This is reached after a join, or when the consumer has already ended, or when the caller is
    // the consumer itself (as in pool_consumer's error path).
    self.attr("_executor").attr("shutdown")(nb::arg("wait") = wait, nb::arg("cancel_futures") = cancel_futures);
}

void pool_wait_until_idle(nb::handle self, nb::handle additional_stop_event) {
    StateRef ref(self);
    PoolState &state = ref.state;
    glue::HeldLock held(state.lock);
    // Idle means that no task is pending and none that was handed over is unfinished. running_
    // falls only through pool_future_done.
    while (!state.idle()) {
        // The stop event is tested before every wait, so a set event ends this call within one
        // time-out.
        if (truthy(additional_stop_event) && truthy(additional_stop_event.attr("is_set")()))
            return;
        state.wait(wait_timeout());
    }
}

// This is the done callback of every inner future and can run on an inner worker thread. It frees
// a worker slot, which may let take_next hand over the next task, and it wakes idle waiters.
void pool_future_done(nb::handle self, nb::handle /*fut*/) {
    StateRef ref(self);
    glue::HeldLock held(ref.state.lock);
    ref.state.task_done();
    ref.state.notify_all();
}

void pool_consumer(nb::handle self) {
    StateRef ref(self);
    nb::object done_callback = self.attr("_future_done_callback");
    for (;;) {
        std::optional<bool> inner_shutdown;
        // take_next has already counted the task as running, so a submission that fails has to
        // undo that count.
        std::optional<Task> next = ref.state.take_next(wait_timeout(), inner_shutdown);
        if (!next) {
            if (inner_shutdown)
                self.attr("_executor")
                    .attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = *inner_shutdown);
            return;
        }
        // The references are stolen from the Task, so they are released when this iteration ends.
        TaskObjects task(*next);
        try {
            nb::object submit = self.attr("_executor").attr("submit");
            // The tuple (fn, *args) is built because the inner submit takes the callable as its
            // first positional argument.
            nb::object call_args =
                glue::steal_or_raise(PySequence_Concat(nb::make_tuple(task.fn).ptr(), task.args.ptr()));
            nb::object future =
                glue::steal_or_raise(PyObject_Call(submit.ptr(), call_args.ptr(), task.kwargs.ptr()));
            future.attr("add_done_callback")(done_callback);
        } catch (nb::python_error &e) {
            // Only subclasses of Exception undo the count. Others, such as KeyboardInterrupt,
            // propagate at once.
            if (!e.matches(PyExc_Exception))
                throw;
            // The inner pool refused the task: undo its count, shut the pool down and end this thread
            // with the inner pool's exception.
            done_callback(nb::none());
            // Since the caller is the consumer, leave_inner_shutdown_to_consumer returns false and
            // shutdown stops the inner pool directly. cancel_futures sends every pending task to
            // the drop callback.
            self.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
            throw;
        }
    }
}

// Each read takes the pool's lock for its duration. StateRef keeps the native state alive while
// the lock is held.
template <typename F> auto locked_read(nb::handle self, F read) {
    StateRef ref(self);
    glue::HeldLock held(ref.state.lock);
    return read(ref.state);
}

// The types of the signatures: the behaviour enumeration, and the block and drop callbacks, which receive a
// task's function, its positional arguments and its keyword arguments.
#define QUEUE_FULL_BEHAVIOR "morvane_protocol.utils.thread_pool_executor_limited_deque.QueueFullBehavior"
#define TASK_CALLBACK                                                                                             \
    "collections.abc.Callable[[collections.abc.Callable[..., object], tuple[typing.Any, ...], "                   \
    "dict[str, typing.Any]], object]"

void body(nb::module_ &m) {
    g_module.set(m);

    nb::list members;
    members.append(nb::make_tuple("DROP", "drop"));
    members.append(nb::make_tuple("BLOCK", "block"));
    // The functional Enum API is given module and qualname, so the enumeration's members report
    // this module rather than the enum module.
    nb::object behaviour =
        glue::import("enum").attr("Enum")("QueueFullBehavior", members, nb::arg("module") = m.attr("__name__"),
                                          nb::arg("qualname") = "QueueFullBehavior");
    behaviour.attr("__doc__") = "Behavior when the pending task queue is full.";
    m.attr("QueueFullBehavior") = behaviour;
    m.attr("_condition_wait_timeout_seconds") = 3.0;
    // The exception derives from RuntimeError, so code that catches RuntimeError also catches a
    // refused submit. Its message is kSubmitAfterShutdown.
    glue::make_exception(m, "SubmitAfterShutdownError", PyExc_RuntimeError,
                         "The pool was shut down: it takes no more work.");

    bind_state(m);

    // The documented methods bind like Python functions, so that their documentation texts stand
    // first (a native method's text begins with its signature).
    nb::object pool_class =
        glue::PyClass(m, "ThreadPoolExecutorLimitedDeque",
                      {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                      "A bounded thread pool: a limited deque of pending tasks that blocks or drops when full.")
            .def_function("__init__", &pool_init, nb::kw_only(), nb::arg("max_workers"), nb::arg("max_queue_size"),
                          nb::arg("queue_full_behavior").none() = behaviour.attr("BLOCK"),
                          nb::arg("block_callback").none() = nb::none(),
                          nb::arg("drop_callback").none() = nb::none(),
                          nb::sig("def __init__(self, *, max_workers: int, max_queue_size: int, "
                                  "queue_full_behavior: " QUEUE_FULL_BEHAVIOR " = " QUEUE_FULL_BEHAVIOR ".BLOCK, "
                                  "block_callback: " TASK_CALLBACK " | None = None, "
                                  "drop_callback: " TASK_CALLBACK " | None = None) -> None"))
            .def_function(
                "submit", &submit_entry,
                nb::sig("def submit(self, fn: collections.abc.Callable[..., object], *args: typing.Any, "
                        "**kwargs: typing.Any) -> None"),
                "Submit a task to the executor.\n\n"
                "Queues the call fn(*args, **kwargs) and returns None. When the pending deque is full it "
                "blocks or\ndrops the oldest pending task, according to the queue-full behaviour. Raises "
                "RuntimeError once\nthe executor has been shut down.")
            .def_function("shutdown", &pool_shutdown, nb::arg("wait") = true, nb::arg("cancel_futures") = false,
                          nb::sig("def shutdown(self, wait: bool = True, cancel_futures: bool = False) -> None"))
            .def(
                "get_in_progress_size",
                [](nb::handle self) { return locked_read(self, [](PoolState &s) { return s.running(); }); },
                nb::sig("def get_in_progress_size(self) -> int"), "The number of tasks running now.")
            .def_function(
                "get_pending_queue_size",
                [](nb::handle self) {
                    // pending_size returns size_t, and it is converted to long before being
                    // returned to Python.
                    return locked_read(self, [](PoolState &s) { return static_cast<long>(s.pending_size()); });
                },
                nb::sig("def get_pending_queue_size(self) -> int"))
            .def(
                "is_shutdown",
                [](nb::handle self) { return locked_read(self, [](PoolState &s) { return s.is_shutdown(); }); },
                nb::sig("def is_shutdown(self) -> bool"), "Whether shutdown() has been called.")
            .def_function(
                "wait_until_idle", &pool_wait_until_idle, nb::arg("additional_stop_event").none() = nb::none(),
                nb::sig("def wait_until_idle(self, additional_stop_event: threading.Event | None = None) "
                        "-> None"))
            .def("_consumer", &pool_consumer)
            .def(
                "_can_consume",
                [](nb::handle self) { return locked_read(self, [](PoolState &s) { return s.can_consume(); }); },
                nb::sig("def _can_consume(self) -> bool"))
            .def("_drop_one",
                 [](nb::handle self) {
                     StateRef ref(self);
                     glue::HeldLock held(ref.state.lock);
                     // This method takes the lock itself, unlike the C++ callers, and raises
                     // IndexError when nothing is pending.
                     drop_one(self, ref.state);
                 })
            .def("_future_done_callback", &pool_future_done, nb::arg("fut").none())
            .finish();

    // The class's __dict__ holds the functions bound with def_function. Their annotations and
    // documentation texts are set here, after binding.
    nb::object methods = pool_class.attr("__dict__");
    nb::object builtins = glue::import("builtins");
    nb::dict init_annotations;
    // The annotations are real type objects, not text, so introspection of __init__ sees the
    // enumeration itself.
    init_annotations["max_workers"] = builtins.attr("int");
    init_annotations["max_queue_size"] = builtins.attr("int");
    init_annotations["queue_full_behavior"] = behaviour;
    init_annotations["return"] = nb::none();
    methods["__init__"].attr("__annotations__") = init_annotations;
    methods["__init__"].attr("__doc__") =
        "A thread pool executor with a limited-size deque for pending tasks.\n\n"
        "At most max_queue_size tasks wait in the deque; at most max_workers run at a time. When the deque\n"
        "is full, submit either waits for room (QueueFullBehavior.BLOCK, calling block_callback before\n"
        "every wait) or drops the oldest pending task (any other behaviour, calling drop_callback with it).\n"
        "Both callbacks receive a task's function, its positional-argument tuple and its keyword-argument\n"
        "dictionary.";
    methods["shutdown"].attr("__doc__") =
        "Shut down the executor.\n\n"
        "wait: wait until every pending and running task has finished.\n"
        "cancel_futures: drop every pending task (each through drop_callback) and cancel the handed-over\n"
        "tasks that have not started.";
    nb::dict size_annotations;
    size_annotations["return"] = builtins.attr("int");
    methods["get_pending_queue_size"].attr("__annotations__") = size_annotations;
    // get_pending_queue_size was bound without a documentation text, and it receives one here.
    methods["get_pending_queue_size"].attr("__doc__") = "Get the current size of the pending task queue.";
    nb::dict idle_annotations;
    idle_annotations["additional_stop_event"] =
        glue::import("typing").attr("Optional")[glue::import("threading").attr("Event")];
    idle_annotations["return"] = nb::none();
    methods["wait_until_idle"].attr("__annotations__") = idle_annotations;
    methods["wait_until_idle"].attr("__doc__") =
        "Wait until the executor is idle (no running or pending tasks).\n\n"
        "additional_stop_event: an optional event; the wait also ends (within the condition's wait\n"
        "time-out) once it is set.";
}

// The registrar runs body under the module's full dotted name when the module loads.
glue::ModuleRegistrar reg("morvane_protocol.utils.thread_pool_executor_limited_deque", false, &body);

} // namespace
} // namespace morvane_protocol
