// What the sources of the work polling share.
//
// Everything that touches interpreter objects holds the GIL; every blocking wait releases it. Reads of a
// call run on the polling loop's one-worker read executor (a daemon thread); the request iterator that
// gRPC pulls on its own thread waits on a glue::ObjectQueue with the GIL released.
//
// Its sources are listed, with the runner's others, in runner.hpp.
#pragma once

#include "glue/iteration.hpp"
#include "glue/object_queue.hpp"
#include "glue/process.hpp"
#include "morvane_protocol/base_runner/iteration_call.hpp"
#include "morvane_protocol/base_runner/output_scan.hpp"
#include "morvane_protocol/base_runner/read_executor.hpp"
#include "morvane_protocol/base_runner/runner.hpp"
#include "morvane_protocol/base_runner/send_backlog.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::base_runner::polling {

// ---------------------------------------------------------------------------------------------
// Lazy sequences (lazy_sequences.cpp): generator-like objects that compute each value when asked and give
// back what they hold (permits, a lock) on every ending: exhaustion, failure, close(), or destruction.
// ---------------------------------------------------------------------------------------------

struct GenImpl {
    virtual ~GenImpl() = default;
    // The next value, or an invalid object at the end.
    virtual nanobind::object next() = 0;
    // Gives back what the sequence holds; runs once, at the first ending.
    virtual void close() {}
    virtual const char *kind() const = 0;
};

class LazySeq {
public:
    explicit LazySeq(std::unique_ptr<GenImpl> impl) : impl_(std::move(impl)) {}
    LazySeq(const LazySeq &) = delete;
    LazySeq &operator=(const LazySeq &) = delete;
    ~LazySeq();
    nanobind::object try_next();
    nanobind::object py_next();
    void close();
    std::string repr() const;

private:
    std::unique_ptr<GenImpl> impl_;
    bool running_ = false;
};

nanobind::object make_seq(std::unique_ptr<GenImpl> impl);
// glue::next(iterator), straight to the native sequence when it is one.
nanobind::object seq_next(nanobind::handle iterator);
// Closes a lazy sequence, or calls close() of any other iterable that has one.
void close_iterable(nanobind::handle it);

// ---------------------------------------------------------------------------------------------
// Chunking (chunking.cpp)
// ---------------------------------------------------------------------------------------------

using ChunkFunc = std::function<nanobind::object(nanobind::handle)>;
void safe_copy_field(nanobind::handle target, nanobind::handle field_desc, nanobind::handle field_value);
// A lazy sequence of func(chunk) over the chunks of `req`, or func(req) once when it needs no split.
nanobind::object chunked_request(nanobind::object req, nanobind::object max_batch_inputs, ChunkFunc func);
// The number of input permits a work item (or chunk) takes: its number of inputs.
long long permit_count(nanobind::handle req);

// ---------------------------------------------------------------------------------------------
// The runner module's names (module_names.cpp), the clocks and ids of log lines and requests (request_ids.cpp)
// ---------------------------------------------------------------------------------------------

// A name of the runner module, or, when the module has none (a test removed it), the name of `source_module`.
nanobind::object imported(const char *name, const char *source_module);
bool extra_logs();
double as_double(nanobind::handle h);
// A module constant in seconds.
double const_seconds(const char *name);
// The wall-clock time in seconds, as time.time() reads it.
inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// The calling thread's ident, as threading.get_ident() gives it.
inline unsigned long thread_ident() {
    return PyThread_get_thread_ident();
}
// The hexadecimal digits of a new random (version 4) UUID.
std::string uuid_hex();

// ---------------------------------------------------------------------------------------------
// Per-loop and per-iteration state
// ---------------------------------------------------------------------------------------------

// Watches the outputs that a runner's calls wait to send (send_watch.cpp), on a daemon thread of its own: a call
// whose queued outputs have not moved for the stall time (the module's _SEND_STALL_SECONDS; an output that gRPC is
// writing moves for as long as it and its share of its connection need at the least rate first), while its
// connection has stopped too or carries other calls' outputs past it, is cancelled, with a warning that names its
// item (its loop then closes the item's generator), and while no output of the runner moves for that long it says
// so once and the liveness probe fails. While no output waits to be sent the thread sleeps until one is queued.
// The thread ends at finish(), at the runner's stop or at the interpreter's exit.
class SendWatch {
public:
    SendWatch(nanobind::object runner, std::shared_ptr<SendBacklog> total, double stall_seconds);
    // Starts the watch's thread. With the GIL held.
    void start(const std::shared_ptr<SendWatch> &self);
    // Watches a call and what it holds, until the call has ended. With the GIL held.
    void watch(nanobind::handle call, const std::shared_ptr<CallBacklog> &backlog);
    // The connection of the calls made with `stub` (its channel's): the link that they share. With the GIL held.
    std::shared_ptr<SendLink> link_of(nanobind::handle stub);
    // Ends the watch and waits (a little) for its thread. With the GIL held.
    void finish();

private:
    struct Watched {
        nanobind::object call;
        std::shared_ptr<CallBacklog> backlog;
        bool cancelled = false;
    };
    void run(double tick);
    void check();

    nanobind::object runner_, logger_, thread_;
    std::shared_ptr<SendBacklog> total_;
    const double stall_seconds_;
    const glue::Clock::duration stall_;
    // Set, then SendEvents::look() (which takes the mutex that the thread waits with) wakes the thread.
    std::atomic<bool> finished_{false};
    // The watch looks at each call's backlog with it held.
    utils::Mutex mutex_ MORVANE_ACQUIRED_BEFORE(CallBacklog::mutex_);
    std::vector<Watched> calls_ MORVANE_GUARDED_BY(mutex_); // its objects are dropped with the GIL held
    struct Link {
        nanobind::object stub;
        std::weak_ptr<SendLink> link; // held by the backlogs of the calls made on it
    };
    std::vector<Link> links_ MORVANE_GUARDED_BY(mutex_); // its objects are dropped with the GIL held
};

struct Loop {
    nanobind::object runner;
    nanobind::object logger;
    bool primary = false;
    std::shared_ptr<ReadExecutor> executor; // the read executor; replaced after a read gives up
    long long iteration_number = 0;         // of the loop's current iteration, counted from 0
    nanobind::object per_message_timeout;
    nanobind::object output_cls; // RunnerItemOutput, what the model methods must give
    // What the loop's last call holds to send when that call carried a large unary output, until the next output
    // (wait_for_large_send): its end is the call's end.
    std::shared_ptr<CallBacklog> large_call;
    // The messages that the loop's calls wait to send, within its share of the runner's bound (the runner's
    // counts, shared by the loops of one start(), are its total()).
    std::shared_ptr<LoopBacklog> backlog;
    // The watch over the runner's calls that wait to send.
    std::shared_ptr<SendWatch> watch;
    // The interrupt (KeyboardInterrupt) that ended the loop from inside an iteration, for its report.
    nanobind::object interrupt;
    // The process that runs the loop: a model that forks on the loop's thread makes a child that is not it.
    const pid_t pid = glue::process_id();

    bool in_forked_child() const { return glue::process_id() != pid; }
};

// The bound of the send backlog: kSendBacklog messages, and the bytes of the module's _SEND_BACKLOG_BYTES (from
// MORVANE_SEND_BACKLOG_MIB), over all the calls of a runner; the calls of each of its `loops` may hold their
// loop's share of it. A message being written moves at the module's _SEND_MIN_RATE (bytes a second, from
// MORVANE_SEND_MIN_RATE_KIB).
constexpr long long kSendBacklog = 1024;
std::shared_ptr<SendBacklog> new_send_backlog(long long loops);

// The waits of a loop on the send side (send_waits.cpp). Each waits on SendEvents with the GIL released (on the
// main thread running signal handlers) until what it waits for has happened, the runner stops or the
// interpreter's exit begins: woken by the event, never polling for it.

// How a wait on the send side ended.
enum class SendWaitEnd { ready, looked, stopped, expired };
// Waits, listed as `waiter`, until `ready()` holds (tested without the GIL, under SendEvents' mutex: it may read
// only what is safe there, and may change what the waiter waits for), or `look()` holds (tested with the GIL,
// first and after every SendEvents::look(): the stop, an abort), the runner stops (its stop flag, also looked at
// once a second, for a flag set without stop()), the interpreter's exit begins (stopped), or `deadline` passes
// (expired).
SendWaitEnd wait_on_send_side(Loop &loop, SendEvents::Waiter &waiter, const std::function<bool()> &ready,
                              const std::function<bool()> &look,
                              std::optional<glue::Clock::time_point> deadline = std::nullopt);
// Before a unary output is sized and copied: when the loop's previous call carried a large output, waits (a
// little) until that call has ended, so that one loop holds one large output at a time. An output is large from
// kLargeOutput serialized bytes.
constexpr long long kLargeOutput = 1 << 20;
void wait_for_large_send(Loop &loop);
// Before a streamed output is queued: waits while the loop's calls hold the loop's share of the runner's send
// backlog. Returns whether the output waited.
bool wait_for_send_room(Loop &loop, IterationCall &ctx, nanobind::handle item_id, bool has_id);
// Before a loop takes new work: waits while the loop's calls hold beyond its share.
void wait_for_backlog(Loop &loop);
// truncation.cpp: the numbers of the fields that truncation reads in a RunnerItemOutput (`output`: a message or
// its class), from the message library's descriptors. Raises TypeError naming the message and the field for a
// field that is missing or whose declared type the scan cannot read; the module body checks the library's
// RunnerItemOutput so at load.
output_scan::TruncationFields truncation_fields(nanobind::handle output);
// truncation.cpp: a unary output made to fit MAX_RUNNER_RESPONSE_SIZE. `measured_size` is the serialized size of
// the output as the model gave it, when the truncation serialized it (an output with a multi_output_response).
struct Truncation {
    nanobind::object output;
    bool truncated = false;
    std::optional<long long> measured_size;
};
Truncation truncate_output(nanobind::handle self, nanobind::handle result);
// The output truncated through the runner's _truncate_runner_item_output: the package's own is called directly,
// so that its measured size comes back with it; an override's output comes back without a size.
Truncation truncate_for_sending(nanobind::handle runner, nanobind::handle result);

template <typename... Args> void log(Loop &loop, const char *level, const char *message, Args &&...args) {
    loop.logger.attr(level)(message, std::forward<Args>(args)...);
}

// loops.cpp: a pause of the polling loop that ends early once the runner is stopping; the read executor.
void pause(Loop &loop, double seconds);
std::shared_ptr<ReadExecutor> new_executor();
void replace_executor(Loop &loop);
// Ends the process at once with `status`, after flushing the standard streams; runs no exit hooks.
[[noreturn]] void flush_and_exit(int status);

// model_call.cpp: ends a forked child of the loop's process that has left a model call, by returning (`left_by`
// null: status 0) or by an exception: SystemExit with its status (as the interpreter would exit with it), any
// other exception with its traceback on standard error and status 1.
[[noreturn]] void end_forked_child(nanobind::python_error *left_by);

// Calls the model's code (`fn`) on the loop's thread. A model may fork there (os.fork, multiprocessing): the child
// has none of the runner's threads or calls, and locks that another thread held at the fork stay taken in it, so
// it must run nothing of the runner. A child that leaves the call ends at once instead of going on in the loop;
// the process that runs the loop is not affected.
template <typename F> nanobind::object model_call(const Loop &loop, F &&fn) {
    nanobind::object result;
    try {
        result = fn();
    } catch (nanobind::python_error &e) {
        if (loop.in_forked_child())
            end_forked_child(&e);
        throw;
    }
    if (loop.in_forked_child())
        end_forked_child(nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Messages (messages.cpp)
// ---------------------------------------------------------------------------------------------

nanobind::object status_code(const char *name);
bool code_is(nanobind::handle code, const char *name);
// The same with the module of status codes at hand.
bool code_is(nanobind::handle code, nanobind::handle codes, const char *name);
nanobind::object make_message(const char *module, const char *cls, nanobind::handle kwargs);
// A new PostRunnerItemOutputsRequest with the fields that every message of an iteration carries.
nanobind::object new_request(Loop &loop);
// Sets the code and description of `message.status` in place; returns that status.
nanobind::object set_status(nanobind::handle message, nanobind::handle code, const char *description);
// The RUNNER_STREAM_START message that opens an iteration's call.
nanobind::object opening_message(Loop &loop);
// The RUNNER_PROCESSING_FAILED status of a failed item.
nanobind::object failure_status(nanobind::python_error &e, const char *description);
nanobind::object end_of_queue();
std::string format_exception(nanobind::handle exc);
// A copy of a work message with every auto-annotation credential replaced, for logs.
nanobind::object redacted(nanobind::handle message);
// Adds a copy of `output` to the request's runner_item_outputs.
void append_output(nanobind::handle request, nanobind::handle output);
// A streamed output as it waits in its call's send queue, made when the model yields it: the item's message
// without its output, and the output's serialized form (the copy, which the model's later changes to its object do
// not reach). Made only of an output of the list's own type (otherwise nothing: the output goes into a message at
// once); `bytes` is set to the serialized size of the message that it becomes.
nanobind::object pending_output(nanobind::handle head, long long head_bytes, nanobind::handle output,
                                long long &bytes);
// The message that a send queue's entry stands for: a pending output's message, built now, or the entry itself.
nanobind::object queued_message(nanobind::handle entry);
// exc.code() of a gRPC error, or None.
nanobind::object rpc_code(nanobind::handle exc);

// ---------------------------------------------------------------------------------------------
// Model outputs (model_outputs.cpp)
// ---------------------------------------------------------------------------------------------

// The qualified name of a value's type, for the errors that name what a model method gave.
std::string type_name_of(nanobind::handle value);
// Raises TypeError unless `value` is a RunnerItemOutput; `how` is "returned" or "yielded".
void check_model_output(Loop &loop, nanobind::handle value, const char *method, const char *how);
// An iterator over what a streaming model method returned; TypeError when that is no iterable of outputs.
nanobind::object model_output_stream(nanobind::handle outputs, const char *method);
// Closes the iterator of a streaming model method before its end (its `finally` runs). When its close() fails (a
// generator that ignores GeneratorExit and yields again, or whose clean-up raises), the failure goes no further
// than one warning that names the item and the method, with the traceback: the item is over either way.
void close_model_outputs(Loop &loop, nanobind::handle outputs, const char *method, nanobind::handle item_id);

// ---------------------------------------------------------------------------------------------
// Stream iterators (stream_iterators.cpp) and method paths (method_paths.cpp)
// ---------------------------------------------------------------------------------------------

constexpr const char *kContactSupport = "Please contact support if you need this.";

// The first work message, then every further value of the wrapped receive iterator.
nanobind::object first_then_rest(nanobind::object first, nanobind::object rest);
// The one work item of each message, until END_OF_QUEUE.
nanobind::object single_items(nanobind::object messages, nanobind::object end_sentinel);
nanobind::object predict_path(const std::shared_ptr<Loop> &loop, nanobind::object items,
                              nanobind::object end_sentinel);
nanobind::object generate_path(const std::shared_ptr<Loop> &loop, nanobind::object items,
                               nanobind::object end_sentinel);
// The outputs of runner_item_stream for the item `item_id`.
nanobind::object stream_path(const std::shared_ptr<Loop> &loop, nanobind::object outputs,
                             nanobind::object end_sentinel, nanobind::object item_id);

// ---------------------------------------------------------------------------------------------
// Iterations (iteration.cpp, lingering_calls.cpp)
// ---------------------------------------------------------------------------------------------

enum class After { Next, EndLoop };
After run_iteration(const std::shared_ptr<Loop> &loop);
// Keeps a call whose request side is closed until the API ends it: while gRPC still sends its queued messages,
// and then within a grace period.
void keep_call_until_done(nanobind::handle call, const std::shared_ptr<RequestSide> &side);
// Called once gRPC has taken the last message of the call's request side.
void request_side_consumed(RequestSide &side);
// Before a loop opens a new call: while as many calls as may be kept wait for the API to end them, waits until
// one has ended or the oldest has been kept long enough to be cancelled.
void wait_for_lingering_room(Loop &loop);

} // namespace morvane_protocol::base_runner::polling
