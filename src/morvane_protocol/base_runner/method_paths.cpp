// The method paths: unary, server-streaming and bidirectional, with chunking and input permits.
#include "glue/checks.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

// The outputs of several chunks as one: the first chunk's output, with the `multi_output_response.outputs`
// of the later chunks appended in order. The model's objects are never changed: a model may give one object
// for several chunks or items (a constant or cached answer). One output is passed on as it is; several are
// merged into a new message.
struct MergedResponse {
    nb::object response;
    nb::object outputs; // those of `response`, once it is the new message

    void add(nb::handle out) {
        if (!response.is_valid()) {
            response = nb::borrow(out);
            return;
        }
        if (!outputs.is_valid()) {
            nb::object merged = nb::borrow(response.type())();
            merged.attr("CopyFrom")(response);
            response = std::move(merged);
            outputs = response.attr("multi_output_response").attr("outputs");
        }
        outputs.attr("extend")(out.attr("multi_output_response").attr("outputs"));
    }
};

// The first work message, then every further value of the wrapped receive iterator.
class FirstThenRest : public GenImpl {
public:
    FirstThenRest(nb::object first, nb::object rest) : first_(std::move(first)), rest_(std::move(rest)) {}
    const char *kind() const override { return "multi_runner_item_iterator"; }
    nb::object next() override {
        if (first_.is_valid()) {
            nb::object v = std::move(first_);
            first_ = nb::object();
            return v;
        }
        return seq_next(rest_);
    }

private:
    nb::object first_, rest_;
};

class SingleItemIterator : public GenImpl {
public:
    SingleItemIterator(nb::object source, nb::object end_sentinel)
        : source_(std::move(source)), end_sentinel_(std::move(end_sentinel)) {}
    const char *kind() const override { return "single_item_iterator"; }
    nb::object next() override {
        nb::object message = seq_next(source_);
        if (!message.is_valid() || message.is(end_sentinel_))
            return nb::object();
        nb::object items = message.attr("runner_items");
        if (nb::len(items) != 1) {
            glue::import("builtins").attr("print")(redacted(message));
            glue::raise(PyExc_Exception, std::string("Expected one item. ") + kContactSupport);
        }
        return items[0];
    }

private:
    nb::object source_, end_sentinel_;
};

// Whether the runner's stop has begun. A model call that has not started by then is not started: the stop cancels
// the item's call, so its result could never be sent, and the stop would wait for it. A call under way runs to its
// end. The test comes again once the permits are granted: a chunk may have waited for them behind the calls of
// other loops while the stop began.
bool stop_begun(Loop &loop) {
    return truthy(loop.runner.attr("is_stop"));
}

// The model's output for one chunk, or an invalid object when the stop began before the model was called.
nb::object process_with_semaphore(Loop &loop, nb::handle req, const char *method) {
    const long long n = permit_count(req);
    if (stop_begun(loop))
        return nb::object();
    nb::object semaphore = loop.runner.attr("input_semaphore");
    log(loop, "debug", "Acquiring %d permits from semaphore", n);
    semaphore.attr("acquire")(n);
    if (stop_begun(loop)) {
        log(loop, "debug", "Releasing %d permits to semaphore", n);
        semaphore.attr("release")(n);
        return nb::object();
    }
    log(loop, "debug", "Running model on chunk of %d inputs", n);
    nb::object out;
    try {
        out = model_call(loop, [&] { return loop.runner.attr(method)(req); });
    } catch (...) {
        log(loop, "debug", "Releasing %d permits to semaphore", n);
        semaphore.attr("release")(n);
        throw;
    }
    log(loop, "debug", "Releasing %d permits to semaphore", n);
    semaphore.attr("release")(n);
    check_model_output(loop, out, method, "returned");
    return out;
}

// One chunk of a server-streaming item: takes its permits at its first value and keeps them until the model's
// stream ends, fails or the chunk is closed. A chunk of an item admitted as a whole takes none of its own. A chunk
// whose model call the runner's stop has come before ends at once and says so in `stopped`.
class StreamingChunk : public GenImpl {
public:
    StreamingChunk(std::shared_ptr<Loop> loop, nb::object req, std::shared_ptr<bool> stopped)
        : loop_(std::move(loop)), req_(std::move(req)), stopped_(std::move(stopped)) {}
    const char *kind() const override { return "process_with_semaphore_streaming"; }
    void admitted_with_item() { own_permits_ = false; }

    nb::object next() override {
        Loop &loop = *loop_;
        if (!started_) {
            started_ = true;
            if (own_permits_ && !stop_begun(loop)) {
                n_ = permit_count(req_);
                log(loop, "debug", "Acquiring %d permits from semaphore for streaming", n_);
                loop.runner.attr("input_semaphore").attr("acquire")(n_);
                acquired_ = true;
            }
            if (stop_begun(loop)) {
                *stopped_ = true;
                release();
                return nb::object();
            }
            log(loop, "debug", "Running streaming model on chunk of %d inputs", permit_count(req_));
            nb::object outputs = model_call(loop, [&] { return loop.runner.attr("runner_item_generate")(req_); });
            stream_ = model_output_stream(outputs, "runner_item_generate");
        }
        nb::object v = model_call(loop, [&] { return glue::next(stream_); });
        if (!v.is_valid())
            release();
        else
            check_model_output(loop, v, "runner_item_generate", "yielded");
        return v;
    }
    void close() override {
        release();
        nb::object stream = std::move(stream_);
        stream_ = nb::object();
        if (stream.is_valid())
            close_model_outputs(*loop_, stream, "runner_item_generate", req_.attr("id"));
    }

private:
    void release() {
        if (!acquired_)
            return;
        acquired_ = false;
        log(*loop_, "debug", "Releasing %d permits to semaphore after streaming", n_);
        loop_->runner.attr("input_semaphore").attr("release")(n_);
    }

    std::shared_ptr<Loop> loop_;
    nb::object req_, stream_;
    std::shared_ptr<bool> stopped_;
    bool own_permits_ = true, started_ = false, acquired_ = false;
    long long n_ = 0;
};

class PredictIterator : public GenImpl {
public:
    PredictIterator(std::shared_ptr<Loop> loop, nb::object items, nb::object end_sentinel)
        : loop_(std::move(loop)), items_(std::move(items)), end_sentinel_(std::move(end_sentinel)) {}
    const char *kind() const override { return "predict_iterator"; }

    nb::object next() override {
        Loop &loop = *loop_;
        switch (state_) {
        case State::Start:
            if (extra_logs())
                log(loop, "debug", "run_iterator");
            break;
        case State::Response:
            state_ = State::AfterEnd;
            return end_sentinel_;
        case State::HandOff:
            release_task_lock();
            state_ = State::AfterEnd;
            return end_sentinel_;
        case State::AfterEnd:
            if (extra_logs())
                log(loop, "debug", "run_iterator just yielded %d", idx_);
            break;
        case State::Done:
            return nb::object();
        }
        for (;;) {
            nb::object req = seq_next(items_);
            if (!req.is_valid()) {
                state_ = State::Done;
                return nb::object();
            }
            ++idx_;
            if (idx_ > 0) {
                if (extra_logs())
                    log(loop, "debug", "run_iterator just yielded %d", idx_);
                continue;
            }
            nb::object which = req.attr("WhichOneof")("request");
            if (!which.is_none() && nb::cast<std::string>(which) == "auto_annotation_request")
                return hand_off(req);
            nb::object response = merge_chunks(req);
            if (stopped_) {
                // The stop began before the model was called: the item ends without an output.
                state_ = State::Done;
                return nb::object();
            }
            state_ = State::Response;
            return response;
        }
    }

    void close() override { release_task_lock(); }

private:
    enum class State { Start, Response, HandOff, AfterEnd, Done };

    nb::object merge_chunks(nb::handle req) {
        std::shared_ptr<Loop> loop = loop_;
        nb::object chunks = chunked_request(
            nb::borrow(req), loop_->runner.attr("max_batch_inputs"), [this, loop](nb::handle chunk) {
                nb::object out = process_with_semaphore(*loop, chunk, "runner_item_predict");
                stopped_ = !out.is_valid();
                return out;
            });
        MergedResponse merged;
        for (;;) {
            nb::object out = seq_next(chunks);
            if (!out.is_valid())
                break;
            merged.add(out);
        }
        return merged.response.is_valid() ? merged.response : nb::none();
    }

    nb::object hand_off(nb::handle req) {
        Loop &loop = *loop_;
        if (!loop.primary)
            glue::raise(PyExc_Exception,
                        "Auto-annotation tasks can only be handled by the primary runner thread.");
        lock_ = loop.runner.attr("auto_annotation_tasks_lock");
        glue::acquire_lock(lock_);
        lock_held_ = true;
        if (stop_begun(loop)) {
            // The stop has stopped the tasks in the table, or will once it has the lock: none is started after.
            release_task_lock();
            state_ = State::Done;
            return nb::object();
        }
        try {
            nb::object request = req.attr("auto_annotation_request");
            nb::object task_id = request.attr("task").attr("id");
            log(loop, "info", "Handling auto-annotation task with ID: %s", task_id);
            nb::object table = loop.runner.attr("auto_annotation_tasks");
            bool exists = glue::check(PySequence_Contains(table.ptr(), task_id.ptr())) == 1;
            if (exists) {
                nb::object task = table[task_id];
                // A task that stopped itself (its watchdog, an excessive delay) has ended for the API
                // once it has sent its last notice, which its thread does at once: the new item is
                // answered by a new task once that thread has ended (within the stop bound), rather
                // than taken for a refresh of a task that does not go on.
                if (!truthy(task.attr("is_done")())) {
                    nb::object stop_event = nb::getattr(task, "_stop", nb::none());
                    nb::object thread = nb::getattr(task, "thread", nb::none());
                    if (!stop_event.is_none() && truthy(stop_event.attr("is_set")()) && !thread.is_none())
                        glue::join(thread, nb::cast<double>(glue::import("morvane_protocol.auto_annotation_task")
                                                                .attr("STOP_TIMEOUT")
                                                                .attr("total_seconds")()));
                }
                if (truthy(task.attr("is_done")())) {
                    task.attr("stop")(nb::arg("wait") = false);
                    exists = false;
                }
            }
            if (exists) {
                table[task_id].attr("refresh")(req.attr("id"), request);
                release_task_lock();
                state_ = State::AfterEnd;
                return end_sentinel_;
            }
            nb::object cls = imported("AutoAnnotationTask", "morvane_protocol.auto_annotation_task");
            nb::object task = cls(req.attr("id"), request, nb::arg("runner") = loop.runner,
                                  nb::arg("base_url") = loop.runner.attr("base"));
            nb::object output = task.attr("start")();
            table[task_id] = task;
            state_ = State::HandOff;
            return output;
        } catch (...) {
            release_task_lock();
            throw;
        }
    }

    void release_task_lock() {
        if (!lock_held_)
            return;
        lock_held_ = false;
        nb::object lock = std::move(lock_);
        lock_ = nb::object();
        lock.attr("release")();
    }

    std::shared_ptr<Loop> loop_;
    nb::object items_, end_sentinel_, lock_;
    bool lock_held_ = false;
    bool stopped_ = false; // the stop began before the model was called
    State state_ = State::Start;
    long long idx_ = -1;
};

class GenerateIterator : public GenImpl {
public:
    GenerateIterator(std::shared_ptr<Loop> loop, nb::object items, nb::object end_sentinel)
        : loop_(std::move(loop)), items_(std::move(items)), end_sentinel_(std::move(end_sentinel)) {}
    const char *kind() const override { return "generate_iterator"; }

    nb::object next() override {
        Loop &loop = *loop_;
        switch (state_) {
        case State::Start:
            if (extra_logs())
                log(loop, "debug", "generate_iterator");
            return read_item();
        case State::Passes:
            if (yielded_) {
                yielded_ = false;
                if (extra_logs())
                    log(loop, "debug", "generate_iterator AFTER yield");
            }
            return run_passes();
        case State::AfterEnd:
            if (extra_logs())
                log(loop, "debug", "generate_iterator after yield END_OF_QUEUE");
            return read_item();
        case State::Done:
            break;
        }
        return nb::object();
    }

    void close() override {
        std::vector<nb::object> gens = std::move(gens_);
        gens_.clear();
        // Every chunk's stream is closed and the permits given back, also when one close fails; the first
        // failure is raised afterwards.
        std::optional<nb::python_error> failure;
        for (nb::object &g : gens) {
            try {
                close_iterable(g);
            } catch (nb::python_error &e) {
                if (!failure)
                    failure.emplace(std::move(e));
            }
        }
        release_item_permits();
        if (failure)
            throw *failure;
    }

private:
    enum class State { Start, Passes, AfterEnd, Done };

    nb::object read_item() {
        for (;;) {
            nb::object req = seq_next(items_);
            if (!req.is_valid()) {
                state_ = State::Done;
                return nb::object();
            }
            if (++idx_ > 0)
                continue;
            start_item(req);
            return run_passes();
        }
    }

    void start_item(nb::handle req) {
        std::shared_ptr<Loop> loop = loop_;
        std::vector<StreamingChunk *> chunks;
        std::shared_ptr<bool> stopped = stopped_;
        nb::object seq = chunked_request(
            nb::borrow(req), loop->runner.attr("max_batch_inputs"), [loop, &chunks, stopped](nb::handle chunk) {
                auto impl = std::make_unique<StreamingChunk>(loop, nb::borrow(chunk), stopped);
                chunks.push_back(impl.get());
                return make_seq(std::move(impl));
            });
        for (;;) {
            nb::object g = seq_next(seq);
            if (!g.is_valid())
                break;
            gens_.push_back(g);
        }
        if (gens_.size() > 1) {
            // An item of several chunks is admitted as a whole: all its chunks stream at the same time, so
            // permits held per chunk could wait for permits that only the item's own chunks give back.
            for (StreamingChunk *chunk : chunks)
                chunk->admitted_with_item();
            item_permits_ =
                std::min<long long>(permit_count(req), nb::cast<long long>(loop->runner.attr("max_batch_inputs")));
        }
        if (extra_logs())
            log(*loop, "debug", "generate_iterator before yield");
        active_.assign(gens_.size(), true);
        state_ = State::Passes;
    }

    nb::object run_passes() {
        Loop &loop = *loop_;
        if (item_permits_ > 0 && !item_acquired_ && !stop_begun(loop)) {
            log(loop, "debug", "Acquiring %d permits from semaphore for streaming", item_permits_);
            loop.runner.attr("input_semaphore").attr("acquire")(item_permits_);
            item_acquired_ = true;
        }
        while (std::find(active_.begin(), active_.end(), true) != active_.end()) {
            MergedResponse merged;
            for (size_t k = 0; k < gens_.size(); ++k) {
                if (!active_[k])
                    continue;
                nb::object out = seq_next(gens_[k]);
                if (*stopped_) {
                    // A chunk's model call was not started: the stop began. The item ends without further output
                    // (the chunks already started are closed with the path).
                    state_ = State::Done;
                    return nb::object();
                }
                if (!out.is_valid()) {
                    active_[k] = false;
                    continue;
                }
                merged.add(out);
            }
            if (merged.response.is_valid()) {
                yielded_ = true;
                return merged.response;
            }
        }
        release_item_permits();
        gens_.clear();
        active_.clear();
        if (extra_logs())
            log(loop, "debug", "generate_iterator before yield END_OF_QUEUE");
        state_ = State::AfterEnd;
        return end_sentinel_;
    }

    void release_item_permits() {
        if (!item_acquired_)
            return;
        item_acquired_ = false;
        log(*loop_, "debug", "Releasing %d permits to semaphore after streaming", item_permits_);
        loop_->runner.attr("input_semaphore").attr("release")(item_permits_);
    }

    std::shared_ptr<Loop> loop_;
    nb::object items_, end_sentinel_;
    std::vector<nb::object> gens_;
    std::vector<bool> active_;
    std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false); // a chunk's model call was not started
    State state_ = State::Start;
    long long idx_ = -1;
    long long item_permits_ = 0;
    bool item_acquired_ = false, yielded_ = false;
};

// The bidirectional path: the model's outputs, then END_OF_QUEUE.
class StreamPath : public GenImpl {
public:
    StreamPath(std::shared_ptr<Loop> loop, nb::object outputs, nb::object end_sentinel, nb::object item_id)
        : loop_(std::move(loop)), outputs_(std::move(outputs)), end_sentinel_(std::move(end_sentinel)),
          item_id_(std::move(item_id)) {}
    const char *kind() const override { return "runner_item_stream"; }
    nb::object next() override {
        if (ended_)
            return nb::object();
        nb::object v = model_call(*loop_, [&] { return glue::next(outputs_); });
        if (v.is_valid()) {
            check_model_output(*loop_, v, "runner_item_stream", "yielded");
            return v;
        }
        ended_ = true;
        return end_sentinel_;
    }
    void close() override {
        nb::object outputs = std::move(outputs_);
        outputs_ = nb::object();
        if (outputs.is_valid())
            close_model_outputs(*loop_, outputs, "runner_item_stream", item_id_);
    }

private:
    std::shared_ptr<Loop> loop_;
    nb::object outputs_, end_sentinel_, item_id_;
    bool ended_ = false;
};

} // namespace

nb::object first_then_rest(nb::object first, nb::object rest) {
    return make_seq(std::make_unique<FirstThenRest>(std::move(first), std::move(rest)));
}

nb::object single_items(nb::object messages, nb::object end_sentinel) {
    return make_seq(std::make_unique<SingleItemIterator>(std::move(messages), std::move(end_sentinel)));
}

nb::object predict_path(const std::shared_ptr<Loop> &loop, nb::object items, nb::object end_sentinel) {
    return make_seq(std::make_unique<PredictIterator>(loop, std::move(items), std::move(end_sentinel)));
}

nb::object generate_path(const std::shared_ptr<Loop> &loop, nb::object items, nb::object end_sentinel) {
    return make_seq(std::make_unique<GenerateIterator>(loop, std::move(items), std::move(end_sentinel)));
}

nb::object stream_path(const std::shared_ptr<Loop> &loop, nb::object outputs, nb::object end_sentinel,
                       nb::object item_id) {
    return make_seq(
        std::make_unique<StreamPath>(loop, std::move(outputs), std::move(end_sentinel), std::move(item_id)));
}

} // namespace morvane_protocol::base_runner::polling
