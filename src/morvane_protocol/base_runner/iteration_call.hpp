// One polling iteration's call to the API, declared with its operations: its sending (iteration_call.cpp), its
// reads (reads.cpp) and the iterators that gRPC and the method paths pull (stream_iterators.cpp).
#pragma once

#include "glue/object_queue.hpp"
#include "morvane_protocol/base_runner/read_executor.hpp"
#include "morvane_protocol/base_runner/send_backlog.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::base_runner::polling {

struct Loop;

// The send queue of one iteration: unbounded, put never waits (a streamed output waits for room before it is
// made: iteration.cpp); get ends once the interpreter's exit has begun (gRPC pulls it on a thread that the
// interpreter does not join).
using SendQueue = glue::ObjectQueue;

// How far gRPC has consumed a call's request side (lingering_calls.cpp guards it).
struct RequestSide {
    bool consumed = false;                     // the request iterator has handed out its last message and returned
    std::optional<std::uint64_t> lingering_id; // the call's entry among the lingering calls, once kept
};

// The messages of a call that gRPC has written (for a streamed output, its serialized form, from which gRPC's
// thread built the message), handed back to the polling loop that made them, so that they are freed on the loop's
// thread, where their memory was taken. A large block freed on another thread goes back to the allocating thread's
// arena from there, and glibc then hands that arena's top back to the system (and the loop's next output takes its
// pages again, one fault at a time): with outputs of a MiB, freeing them on gRPC's thread cost a third more CPU
// per output than a client whose messages are made and freed on one thread. Used with the GIL held.
struct WrittenMessages {
    // The loop still posts the call's outputs, and frees what was written before it makes the next one; once it
    // has moved on, gRPC's thread frees what it has written.
    bool loop_frees = true;
    std::vector<nanobind::object> messages;

    // The loop frees what has been written (and, with `last`, takes no more).
    void free_written(bool last = false) {
        std::vector<nanobind::object> written = std::move(messages);
        messages.clear();
        if (last)
            loop_frees = false;
    }
};

// One polling iteration's call to the API and what the iteration holds for it, shared by the lazy sequences made
// for it: the queue of the messages it sends, their share of the runner's send backlog, the call object, the read
// of the initial metadata in flight.
struct IterationCall {
    std::shared_ptr<Loop> loop;
    std::string orig_req_id;
    double loop_st = 0;
    std::shared_ptr<SendQueue> queue;
    std::shared_ptr<RequestSide> request_side = std::make_shared<RequestSide>();
    std::shared_ptr<WrittenMessages> written = std::make_shared<WrittenMessages>();
    // What the call's queued messages add to the runner's send backlog, until gRPC has written them.
    std::shared_ptr<CallBacklog> backlog;
    nanobind::object call;
    nanobind::object end_sentinel; // END_OF_QUEUE: ends the send queue and the method paths
    // The initial metadata that the worker reads right after the latest message, for check_for_metadata.
    PendingRead metadata_after_read;
    // Whether the call has ended (its status has come; told by the call's done callback) and the read that
    // waits on it meanwhile, which the end wakes: gRPC may leave a read pending for good on a call that ended.
    // Used with the GIL held.
    struct CallEnd {
        bool ended = false;
        PendingRead reading;
    };
    std::shared_ptr<CallEnd> call_end = std::make_shared<CallEnd>();

    // Queues a message, counted in the send backlog with `bytes` (its serialized size when not given), or
    // END_OF_QUEUE; returns the bytes counted (0 for END_OF_QUEUE).
    long long send(nanobind::handle message, std::optional<long long> bytes = std::nullopt);

    // A new iteration's call, with the opening message queued; the call itself is opened later.
    static std::shared_ptr<IterationCall> open(const std::shared_ptr<Loop> &loop, const std::string &orig_req_id);
};

// The next response message of the call, or an invalid object when there is none.
nanobind::object get_next_with_timeout(IterationCall &ctx);
// The API's request id and tracing span from the call's initial metadata.
std::pair<nanobind::object, nanobind::object> check_for_metadata(IterationCall &ctx);
// Reads what is left of a call and drops it, until the call's messages end.
void drain_call(IterationCall &ctx);

// The request iterator that gRPC pulls: the messages queued with send(), until END_OF_QUEUE.
nanobind::object make_send_iterator(const std::shared_ptr<IterationCall> &ctx);
// The iterator over the API's messages on the call.
nanobind::object make_receive_iterator(const std::shared_ptr<IterationCall> &ctx, long long iteration_number);

} // namespace morvane_protocol::base_runner::polling
