// Unbuffered and buffered wrappers of response iterators.
//
// `UnbufferedStream` passes a stream through in the caller's thread. `BufferedStream` reads the stream
// ahead on a thread of one reader pool shared by the whole process into a bounded buffer, and hands the
// entries to its consumer with a wait limit per entry and a total budget.
//
// A reader waits without a time limit for room in its buffer, so a consumer that walks away while the
// buffer is full would keep the reader (and a pool thread) for ever, and `shutdown_executor()` (or the
// interpreter's exit, which joins the pool's threads) would wait for it for ever. To bound that, readers
// can be released: a released reader that finds no room for its grace period gives up, stops reading
// the stream and ends without putting the end marker. The grace period is a full per-item wait
// (`SINGLE_BUFFER_WAIT_SECONDS`, the consumer's own patience), so a consumer that keeps taking entries
// is not cut off; it is zero when the consumer cannot come back: its thread has ended, or it is the
// thread that is shutting the pool down (or exiting). `stop()` releases its own reader;
// `shutdown_executor()` and the interpreter's exit release every reader.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/exit_steps.hpp"
#include "glue/glue.hpp"
#include "glue/iteration.hpp"
#include "glue/locks.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "glue/object_queue.hpp"
#include "morvane_protocol/utils/read_setting.hpp"
#include "morvane_protocol/utils/stream_end.hpp"

#include <algorithm>
#include <set>

namespace nb = nanobind;

namespace morvane_protocol {
namespace settings = utils::settings;
namespace {

using glue::Clock;

// The module object of the latest load; module attributes that tests may patch are read at use time.
glue::ProcessRef g_module;
// The `BufferedStream` class of the latest load: its pool is shared by every subclass.
glue::ProcessRef g_buffered_stream;

// ---------------------------------------------------------------------------------------------
// The read-ahead buffer
// ---------------------------------------------------------------------------------------------

class StreamBuffer;

// Every live buffer, so that shutting the reader pool down can release their readers. Never destroyed.
struct Registry {
    utils::Mutex mutex;
    std::set<StreamBuffer *> buffers MORVANE_GUARDED_BY(mutex);

    static Registry &get() {
        static auto *registry = new Registry;
        return *registry;
    }
};

// A thread-safe first-in-first-out queue of Python objects between a reader and its consumer (a
// glue::ObjectQueue); a maximum size of 0 or less makes it unbounded. Beside the entries it records the
// consumer's thread and the releases of the reader, under the queue's mutex.
class StreamBuffer {
public:
    explicit StreamBuffer(long maxsize) : queue_(maxsize) {
        Registry &r = Registry::get();
        utils::MutexLock lock(r.mutex);
        r.buffers.insert(this);
    }

    // Runs with the GIL held.
    ~StreamBuffer() {
        Registry &r = Registry::get();
        utils::MutexLock lock(r.mutex);
        r.buffers.erase(this);
    }

    StreamBuffer(const StreamBuffer &) = delete;
    StreamBuffer &operator=(const StreamBuffer &) = delete;

    long maxsize() const { return queue_.maxsize(); }
    size_t size() { return queue_.size(); }
    bool full() { return queue_.full(); }

    // The oldest entry, or an invalid object when none came within `timeout` seconds (no value: no
    // limit). Waits with the GIL released.
    nb::object get(std::optional<double> timeout) {
        const unsigned long caller = PyThread_get_thread_ident();
        queue_.with_lock([&]() MORVANE_REQUIRES(queue_.mutex()) { consumer_ = caller; });
        return queue_.get(glue::deadline_after(timeout));
    }

    // Appends `item`, waiting at most `timeout` seconds (no value: no limit) for room. Returns whether
    // it was stored.
    bool put(nb::handle item, std::optional<double> timeout) {
        return queue_.put(item, glue::deadline_after(timeout));
    }

    // The reader's put: waits for room without a time limit until the buffer is released, and from
    // then on at most the release's grace period (counted from the later of the release and the start
    // of this put). Returns false when the reader has to give up.
    bool put_from_reader(nb::handle item) {
        const auto start = Clock::now();
        for (;;) {
            std::uint64_t seen;
            std::optional<Clock::time_point> give_up;
            queue_.with_lock([&]() MORVANE_REQUIRES(queue_.mutex()) {
                seen = releases_;
                if (releases_ > 0)
                    give_up = std::max(start, released_at_) + grace_;
            });
            switch (queue_.put_unless(
                item, [&]() MORVANE_REQUIRES(queue_.mutex()) { return releases_ != seen; }, give_up)) {
            case glue::ObjectQueue::PutResult::Stored:
                return true;
            case glue::ObjectQueue::PutResult::TimedOut:
                return false;
            case glue::ObjectQueue::PutResult::Stopped:
                break; // a new release: its deadline may come sooner
            }
        }
    }

    // Releases the reader: it stops once no room has come for `grace_seconds`. Of several releases,
    // the one that gives up soonest counts.
    void release(double grace_seconds) {
        const auto now = Clock::now();
        const auto grace = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(0.0, grace_seconds)));
        queue_.with_lock([&]() MORVANE_REQUIRES(queue_.mutex()) {
            if (releases_ == 0 || now + grace < released_at_ + grace_) {
                released_at_ = now;
                grace_ = grace;
            }
            ++releases_;
        });
    }

    // Releases the reader when the pool is shut down: at once when the consumer cannot come back (it
    // is thread `caller`, or a thread not in `alive`, or there never was one and `no_consumer_gone`),
    // else after `grace_seconds`.
    void release_on_shutdown(unsigned long caller, const std::set<unsigned long> &alive, bool no_consumer_gone,
                             double grace_seconds) {
        unsigned long consumer = queue_.with_lock([&]() MORVANE_REQUIRES(queue_.mutex()) { return consumer_; });
        bool gone = consumer == 0 ? no_consumer_gone : consumer == caller || alive.count(consumer) == 0;
        release(gone ? 0.0 : grace_seconds);
    }

    int traverse(visitproc visit, void *arg) { return queue_.traverse(visit, arg); }
    void clear() { queue_.clear(); }

private:
    glue::ObjectQueue queue_;
    // The thread that last asked for an entry (0: none yet).
    unsigned long consumer_ MORVANE_GUARDED_BY(queue_.mutex()) = 0;
    std::uint64_t releases_ MORVANE_GUARDED_BY(queue_.mutex()) = 0;
    Clock::time_point released_at_ MORVANE_GUARDED_BY(queue_.mutex()){};
    Clock::duration grace_ MORVANE_GUARDED_BY(queue_.mutex()){};
};

// Releases every reader when the pool is shut down (or the interpreter exits).
void release_all_readers(double grace_seconds, bool at_exit) {
    const unsigned long caller = PyThread_get_thread_ident();
    std::set<unsigned long> alive;
    for (nb::handle thread : glue::import("threading").attr("enumerate")())
        if (nb::cast<bool>(thread.attr("is_alive")()) && !thread.attr("ident").is_none())
            alive.insert(nb::cast<unsigned long>(thread.attr("ident")));
    // No Python code runs while the registry is locked.
    Registry &r = Registry::get();
    utils::MutexLock lock(r.mutex);
    for (StreamBuffer *buffer : r.buffers)
        buffer->release_on_shutdown(caller, alive, at_exit, grace_seconds);
}

std::optional<double> queue_timeout(bool block, nb::handle timeout) {
    if (!block)
        return 0.0;
    if (timeout.is_none())
        return std::nullopt;
    double seconds = nb::cast<double>(timeout);
    if (seconds < 0)
        glue::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    return seconds;
}

void bind_buffer(nb::module_ &m) {
    if (glue::reattach_bound_type<StreamBuffer>(m, "_StreamBuffer"))
        return;
    nb::class_<StreamBuffer>(m, "_StreamBuffer", nb::type_slots(glue::GcSlots<StreamBuffer>::slots),
                             "First-in-first-out queue between a stream's reader and its consumer; a maximum "
                             "size of 0 or less makes it unbounded.")
        .def(nb::init<long>(), nb::arg("maxsize") = 0)
        .def_prop_ro("maxsize", &StreamBuffer::maxsize)
        .def("qsize", &StreamBuffer::size)
        .def("empty", [](StreamBuffer &b) { return b.size() == 0; })
        .def("full", &StreamBuffer::full)
        .def(
            "put",
            [](StreamBuffer &b, nb::handle item, bool block, nb::handle timeout) {
                if (!b.put(item, queue_timeout(block, timeout)))
                    glue::raise(glue::import("queue").attr("Full"));
            },
            nb::arg("item").none(), nb::arg("block") = true, nb::arg("timeout").none() = nb::none())
        .def(
            "get",
            [](StreamBuffer &b, bool block, nb::handle timeout) {
                nb::object item = b.get(queue_timeout(block, timeout));
                if (!item.is_valid())
                    glue::raise(glue::import("queue").attr("Empty"));
                return item;
            },
            nb::arg("block") = true, nb::arg("timeout").none() = nb::none());
}

// ---------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------

// The host's next(it): the iterator's next value; StopIteration at its end; TypeError for an object
// that is not an iterator.
nb::object host_next(nb::handle it) {
    PyObject *o = it.ptr();
    if (!PyIter_Check(o))
        glue::raise(PyExc_TypeError,
                    "'" + std::string(Py_TYPE(o)->tp_name).substr(0, 200) + "' object is not an iterator");
    PyObject *item = (*Py_TYPE(o)->tp_iternext)(o);
    if (item)
        return nb::steal(item);
    if (!PyErr_Occurred())
        glue::raise(PyExc_StopIteration);
    throw nb::python_error();
}

nb::object enter(nb::handle self) {
    return nb::borrow(self);
}

void exit_scope(nb::handle self, nb::handle, nb::handle, nb::handle) {
    self.attr("stop")();
}

// ---------------------------------------------------------------------------------------------
// UnbufferedStream
// ---------------------------------------------------------------------------------------------

nb::object unbuffered_next(nb::handle self) {
    nb::object stream = self.attr("stream");
    try {
        return host_next(stream);
    } catch (nb::python_error &e) {
        const bool expected_end = e.value().ptr() == utils::stream_end::expected_end;
        utils::stream_end::expected_end = nullptr;
        if (e.matches(PyExc_StopIteration) || !e.matches(PyExc_Exception))
            throw;
        // The end of a call at the runner's stop is logged, at debug level, by the stream that raised it.
        if (!expected_end && settings::read(settings::kLogLevel).equal(nb::str("DEBUG"))) {
            glue::HandlingException handling(e);
            g_module.attr("logger").attr("exception")(e.value());
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// BufferedStream
// ---------------------------------------------------------------------------------------------

double single_wait_seconds() {
    return nb::cast<double>(g_module.attr("SINGLE_BUFFER_WAIT_SECONDS"));
}

bool pool_is_shut_down(nb::handle pool) {
    return nb::cast<bool>(nb::bool_(nb::getattr(pool, "_shutdown", nb::bool_(false))));
}

nb::object get_executor(nb::handle /*cls*/) {
    nb::handle cls = g_buffered_stream.get();
    glue::HeldLock held(cls.attr("_lock"));
    nb::object pool = cls.attr("_threadpool");
    if (pool.is_none() || pool_is_shut_down(pool)) {
        nb::object executor = glue::import("concurrent.futures").attr("ThreadPoolExecutor");
        pool = executor(nb::arg("max_workers") = g_module.attr("BUFFERED_STREAM_THREAD_POOL_SIZE"),
                        nb::arg("thread_name_prefix") = "BufferedStream");
        cls.attr("_threadpool") = pool;
    }
    return pool;
}

void shutdown_executor(nb::handle /*cls*/) {
    nb::handle cls = g_buffered_stream.get();
    glue::HeldLock held(cls.attr("_lock"));
    nb::object pool = cls.attr("_threadpool");
    if (pool.is_none() || pool_is_shut_down(pool))
        return;
    // Readers whose consumers have gone away would otherwise hold the wait below for ever.
    release_all_readers(single_wait_seconds(), false);
    pool.attr("shutdown")(nb::arg("wait") = true);
    cls.attr("_threadpool") = nb::none();
}

void buffered_init(nb::handle self, nb::handle stream, long buffer_size) {
    self.attr("stream") = stream;
    self.attr("buffer") = nb::cast(new StreamBuffer(buffer_size), nb::rv_policy::take_ownership);
    self.attr("buffer_size") = buffer_size;
    nb::object pool = g_buffered_stream.attr("get_executor")();
    self.attr("_future") = pool.attr("submit")(self.attr("run"));
    self.attr("start_time") = glue::import("time").attr("time")();
}

void log_stream_error(nb::python_error &e) {
    nb::object logger = g_module.attr("logger");
    nb::handle exc = e.value();
    glue::HandlingException handling(e);
    nb::object grpc = glue::import("grpc");
    if (e.matches(grpc.attr("RpcError"))) {
        nb::object codes = grpc.attr("StatusCode");
        // The code is read afresh for every comparison; an error that cannot tell its code counts as
        // one with any other code.
        auto code_is = [&](const char *name) {
            try {
                return exc.attr("code")().equal(codes.attr(name));
            } catch (nb::python_error &) {
                return false;
            }
        };
        if (code_is("DEADLINE_EXCEEDED"))
            logger.attr("debug")("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
        else if (code_is("CANCELLED"))
            logger.attr("debug")("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
        else if (code_is("UNAVAILABLE"))
            logger.attr("debug")("RPC UNAVAILABLE. Likely due to the API being down.");
        else
            logger.attr("exception")(exc);
        return;
    }
    logger.attr("exception")("Error fetching from stream");
}

// The reader: copies the stream into the buffer, then puts the end marker. Returns early, without the
// marker, when a released buffer has had no room for its grace period.
void buffered_run(nb::handle self) {
    nb::object stream = self.attr("stream");
    nb::object buffer_obj = self.attr("buffer");
    StreamBuffer &buffer = nb::cast<StreamBuffer &>(buffer_obj);
    nb::object end = g_module.attr("END_OF_QUEUE");
    try {
        nb::object it = nb::iter(stream);
        for (nb::object item; (item = glue::next(it)).is_valid();) {
            if (!buffer.put_from_reader(item))
                return;
        }
    } catch (nb::python_error &e) {
        // A gRPC error is reported as such even when it is also a RequestStreamUserTooSlow.
        bool rpc_error = e.matches(glue::import("grpc").attr("RpcError"));
        if (!rpc_error && e.matches(g_module.attr("RequestStreamUserTooSlow"))) {
            if (!buffer.put_from_reader(e.value()))
                return;
        } else if (e.matches(PyExc_Exception)) {
            log_stream_error(e);
        } else {
            buffer.put_from_reader(end);
            throw;
        }
    }
    buffer.put_from_reader(end);
}

[[noreturn]] void raise_while_handling_empty(nb::handle cls, const std::string &message) {
    // Raised while the empty wait is being handled, as `except queue.Empty: raise ...` would.
    nb::object empty = glue::import("queue").attr("Empty")();
    if (PyObject *outer = PyErr_GetHandledException()) {
        if (outer != Py_None)
            PyException_SetContext(empty.ptr(), outer);
        else
            Py_DECREF(outer);
    }
    glue::HandlingException handling(empty);
    glue::raise(cls, message);
}

nb::object buffered_next(nb::handle self) {
    nb::object buffer_obj = self.attr("buffer");
    StreamBuffer &buffer = nb::cast<StreamBuffer &>(buffer_obj);
    nb::object single_wait = g_module.attr("SINGLE_BUFFER_WAIT_SECONDS");
    double seconds = nb::cast<double>(single_wait);
    if (seconds < 0)
        glue::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    nb::object entry = buffer.get(seconds);
    if (!entry.is_valid()) {
        nb::object clock = glue::import("time").attr("time");
        auto elapsed = [&] {
            return glue::steal_or_raise(PyNumber_Subtract(clock().ptr(), self.attr("start_time").ptr()));
        };
        nb::object spent = elapsed();
        nb::object total = g_module.attr("TOTAL_BUFFER_EXECUTION_SECONDS");
        int over = glue::check(PyObject_RichCompareBool(spent.ptr(), total.ptr(), Py_GE));
        if (over) {
            nb::object took = elapsed();
            raise_while_handling_empty(g_module.attr("RequestStreamTimeout"),
                                       std::string("Timeout waiting for runner item after ") +
                                           nb::str(total).c_str() + " seconds. Took " + nb::str(took).c_str() +
                                           " seconds which is too long to complete the overall request of "
                                           "streamed requests from the user.");
        }
        raise_while_handling_empty(g_module.attr("RequestStreamEmpty"),
                                   std::string("Timeout waiting for runner item after ") +
                                       nb::str(single_wait).c_str() +
                                       " seconds. This could indicate the user is sending a request stream too "
                                       "slowly between chunks.");
    }
    if (entry.is(g_module.attr("END_OF_QUEUE")))
        glue::raise(PyExc_StopIteration);
    int slow = glue::check(PyObject_IsInstance(entry.ptr(), g_module.attr("RequestStreamUserTooSlow").ptr()));
    if (slow)
        glue::raise_object(entry);
    return entry;
}

void buffered_stop(nb::handle self) {
    nb::object future = nb::getattr(self, "_future", nb::none());
    if (!future.is_none() && !nb::cast<bool>(nb::bool_(future.attr("done")())))
        future.attr("cancel")();
    // A running reader is not cancelled; it is released so that it ends if this consumer stops taking
    // entries while the buffer is full.
    nb::object buffer = nb::getattr(self, "buffer", nb::none());
    if (!buffer.is_none() && nb::isinstance<StreamBuffer>(buffer))
        nb::cast<StreamBuffer &>(buffer).release(single_wait_seconds());
}

// Runs before the interpreter's exit joins the reader pool's threads, so that readers whose consumers
// are gone do not hold the exit for ever.
void release_readers_at_exit() {
    release_all_readers(single_wait_seconds(), true);
}

constexpr const char *kBufferedDoc =
    "Reads a stream ahead on a thread of a reader pool shared by the whole process, into a bounded buffer.\n"
    "\n"
    "Each item is awaited at most SINGLE_BUFFER_WAIT_SECONDS, and the stream as a whole may take at most\n"
    "TOTAL_BUFFER_EXECUTION_SECONDS from construction. A message that arrives while the consumer is busy\n"
    "(such as a client's cancellation) is read at once.\n"
    "\n"
    "The runner's own request path does not use it: when a client sends part of a request stream quickly\n"
    "and the rest slowly, a cancellation is not seen any sooner, while the extra thread and the timed waits\n"
    "add overhead and can cut a model's execution short.";

// Leaving the scope of either wrapper.
#define EXIT_SIGNATURE                                                                                            \
    "def __exit__(self, exc_type: type[BaseException] | None, exc_val: BaseException | None, "                    \
    "exc_tb: types.TracebackType | None) -> None"

void body(nb::module_ &m) {
    nb::object constants = glue::import("morvane_protocol.utils.constants");
    for (const char *name : {"BUFFERED_STREAM_THREAD_POOL_SIZE", "END_OF_QUEUE", "SINGLE_BUFFER_WAIT_SECONDS",
                             "TOTAL_BUFFER_EXECUTION_SECONDS", "RequestStreamEmpty", "RequestStreamTimeout",
                             "RequestStreamUserTooSlow"})
        m.attr(name) = constants.attr(name);
    glue::import("grpc");
    m.attr("logger") = glue::from_import("morvane.utils.logging", "logger");
    // The level is the platform logger's, read when it loaded: a value that is no level is told here, once.
    settings::check_level(settings::kLogLevel);

    g_module.set(m);

    bind_buffer(m);
    glue::at_exit(glue::ExitStep::ReleaseStreamReaders, &release_readers_at_exit,
                  "releasing the stream readers at exit");

    glue::PyClass(m, "UnbufferedStream", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                  "Meant to be used interchangeably with BufferedStream; runs the iterator exactly as it would "
                  "run directly.")
        .def(
            "__init__", [](nb::handle self, nb::handle stream) { self.attr("stream") = stream; },
            nb::arg("stream").none(),
            nb::sig("def __init__(self, stream: collections.abc.Iterator[typing.Any]) -> None"))
        .def("__iter__", &enter, nb::sig("def __iter__(self) -> typing.Self"))
        .def("__next__", &unbuffered_next, nb::sig("def __next__(self) -> typing.Any"))
        .def(
            "stop", [](nb::handle) {}, nb::sig("def stop(self) -> None"),
            "Does nothing: there is no reader to stop.")
        .def("__enter__", &enter, nb::sig("def __enter__(self) -> typing.Self"))
        .def("__exit__", &exit_scope, nb::arg("exc_type").none(), nb::arg("exc_val").none(),
             nb::arg("exc_tb").none(), nb::sig(EXIT_SIGNATURE))
        .finish();

    nb::object buffered =
        glue::PyClass(m, "BufferedStream", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                      kBufferedDoc)
            .attr("_threadpool", nb::none())
            .attr("_lock", glue::import("threading").attr("Lock")())
            .def_classmethod("get_executor", &get_executor, nb::arg("cls"),
                             nb::sig("def get_executor(cls) -> concurrent.futures.ThreadPoolExecutor"),
                             "Return the shared reader pool, creating it when there is none or when it has been "
                             "shut down.")
            .def_classmethod("shutdown_executor", &shutdown_executor, nb::arg("cls"),
                             nb::sig("def shutdown_executor(cls) -> None"),
                             "Shut the shared reader pool down, waiting for its readers, and forget it.")
            .def("__init__", &buffered_init, nb::arg("stream").none(), nb::arg("buffer_size") = 2,
                 nb::sig("def __init__(self, stream: collections.abc.Iterable[typing.Any], buffer_size: int = 2) "
                         "-> None"))
            .def("run", &buffered_run, nb::sig("def run(self) -> None"),
                 "Reads the stream into the buffer; runs on a thread of the reader pool.")
            .def("__iter__", &enter, nb::sig("def __iter__(self) -> typing.Self"))
            .def("__next__", &buffered_next, nb::sig("def __next__(self) -> typing.Any"))
            // Documented methods bind like Python functions, so that their texts stand alone.
            .def_function("stop", &buffered_stop, nb::sig("def stop(self) -> None"))
            .def_function("__enter__", &enter, nb::sig("def __enter__(self) -> typing.Self"))
            .def_function("__exit__", &exit_scope, nb::arg("exc_type").none(), nb::arg("exc_val").none(),
                          nb::arg("exc_tb").none(), nb::sig(EXIT_SIGNATURE))
            .finish();
    nb::object methods = buffered.attr("__dict__");
    methods["stop"].attr("__doc__") = "Stop the stream and cancel the future.";
    methods["__enter__"].attr("__doc__") = "Enter the context and return the BufferedStream instance.";
    methods["__exit__"].attr("__doc__") = "Exit the context and ensure cleanup.";
    g_buffered_stream.set(buffered);
}

glue::ModuleRegistrar reg("morvane_protocol.utils.buffered_stream", false, &body);

} // namespace
} // namespace morvane_protocol
