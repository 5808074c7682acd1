// One polling iteration's call: made with its opening message queued, and the messages it sends counted in the
// runner's send backlog.
#include "morvane_protocol/base_runner/iteration_call.hpp"

#include "glue/interned.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

const glue::InternedName kByteSize("ByteSize");

} // namespace

// ByteSize() serializes the message to count it (in this protobuf runtime): a unary output, which the truncation
// has measured already, passes its size.
long long IterationCall::send(nb::handle message, std::optional<long long> bytes) {
    long long counted = 0;
    if (!message.is(end_sentinel)) {
        counted = bytes ? *bytes : nb::cast<long long>(glue::get_attr(message, kByteSize)());
        backlog->queued(counted);
    }
    queue->put(message, std::nullopt);
    return counted;
}

std::shared_ptr<IterationCall> IterationCall::open(const std::shared_ptr<Loop> &loop,
                                                   const std::string &orig_req_id) {
    auto ctx = std::make_shared<IterationCall>();
    ctx->loop = loop;
    ctx->orig_req_id = orig_req_id;
    ctx->loop_st = wall_now();
    ctx->queue = std::make_shared<SendQueue>(0, SendQueue::AtExit::End);
    ctx->backlog = std::make_shared<CallBacklog>(loop->backlog);
    ctx->end_sentinel = end_of_queue();
    ctx->send(opening_message(*loop));
    return ctx;
}

} // namespace morvane_protocol::base_runner::polling
