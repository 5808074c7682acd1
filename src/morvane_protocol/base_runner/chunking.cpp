// Field copying and the splitting of a work item into chunks of at most max_batch_inputs inputs.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

// Copies one field by kind: a repeated field's container is extended, and one without an extend
// method is updated instead. A message field goes through CopyFrom. Any other field is assigned
// directly.
void safe_copy_field(nb::handle target, nb::handle field_desc, nb::handle field_value) {
    nb::object name = field_desc.attr("name");
    if (truthy(field_desc.attr("is_repeated"))) {
        nb::object container = nb::getattr(target, name);
        try {
            container.attr("extend")(field_value);
        } catch (nb::python_error &e) {
            // Only an AttributeError from extend falls back to update; any other Python error
            // propagates unchanged.
            if (!e.matches(PyExc_AttributeError))
                throw;
            container.attr("update")(field_value);
        }
    } else if (field_desc.attr("type").equal(field_desc.attr("TYPE_MESSAGE"))) {
        nb::getattr(target, name).attr("CopyFrom")(field_value);
    } else {
        nb::setattr(target, name, field_value);
    }
}

namespace {

// Gives 0 when the item has no post_model_outputs_request set, so such an item counts no inputs.
long long input_count(nb::handle req) {
    if (!truthy(req.attr("HasField")("post_model_outputs_request")))
        return 0;
    return static_cast<long long>(nb::len(nb::object(req.attr("post_model_outputs_request").attr("inputs"))));
}

class ChunkedRequest : public GenImpl {
public:
    ChunkedRequest(nb::object req, nb::object max_batch_inputs, ChunkFunc func)
        : req_(std::move(req)), max_(std::move(max_batch_inputs)), func_(std::move(func)) {}
    const char *kind() const override { return "process_chunked_request"; }

    nb::object next() override {
        // The first call does the setup: it counts the inputs and resolves the limit, treating a
        // falsy max_batch_inputs as 0.
        if (!started_) {
            started_ = true;
            // An item without a prediction request has no inputs; reading the unset field makes nothing.
            num_inputs_ = static_cast<long long>(
                nb::len(nb::object(req_.attr("post_model_outputs_request").attr("inputs"))));
            if (!truthy(max_))
                limit_ = 0;
            else
                limit_ = nb::cast<long long>(max_);
            // With no positive limit, or with all inputs fitting in one chunk, the original item
            // is passed to func_ once and the next call ends the sequence.
            if (limit_ <= 0 || num_inputs_ <= limit_) {
                done_ = true;
                return func_(req_);
            }
            // The base is built once, here, so that each chunk only copies it and appends its own
            // slice of inputs.
            build_base();
        }
        // An invalid object marks the end of the sequence.
        if (done_ || next_start_ >= num_inputs_) {
            done_ = true;
            return nb::object();
        }
        long long start = next_start_;
        // With 10 inputs and a limit of 4, starts are 0, 4 and 8, giving slices [0,4), [4,8) and
        // [8,10); the last slice is cut short at the sequence's end.
        next_start_ += limit_;
        nb::handle runner_item_cls = req_.type();
        nb::object chunk = nb::borrow(runner_item_cls)();
        chunk.attr("CopyFrom")(base_);
        nb::object inputs = req_.attr("post_model_outputs_request").attr("inputs");
        nb::object slice = glue::steal_or_raise(PySequence_GetSlice(inputs.ptr(), static_cast<Py_ssize_t>(start),
                                                                    static_cast<Py_ssize_t>(start + limit_)));
        chunk.attr("post_model_outputs_request").attr("inputs").attr("extend")(slice);
        return func_(chunk);
    }

private:
    // Copies every field of req_ into base_ except the inputs of post_model_outputs_request,
    // keeping that request's other fields.
    void build_base() {
        base_ = nb::borrow(req_.type())();
        for (nb::handle pair : req_.attr("ListFields")()) {
            nb::object desc = pair[0];
            nb::object value = pair[1];
            if (nb::cast<std::string>(desc.attr("name")) == "post_model_outputs_request") {
                nb::object target = base_.attr("post_model_outputs_request");
                for (nb::handle inner : value.attr("ListFields")()) {
                    nb::object inner_desc = inner[0];
                    if (nb::cast<std::string>(inner_desc.attr("name")) != "inputs")
                        safe_copy_field(target, inner_desc, inner[1]);
                }
            } else {
                safe_copy_field(base_, desc, value);
            }
        }
    }

    nb::object req_, max_, base_;
    ChunkFunc func_;
    bool started_ = false, done_ = false;
    long long num_inputs_ = 0, limit_ = 0, next_start_ = 0;
};

} // namespace

// Wraps the generator state so that each next() hands one chunk to func.
nb::object chunked_request(nb::object req, nb::object max_batch_inputs, ChunkFunc func) {
    return make_seq(
        std::make_unique<ChunkedRequest>(std::move(req), std::move(max_batch_inputs), std::move(func)));
}

// Equals the number of inputs in the item, or 0 without a prediction request.
long long permit_count(nb::handle req) {
    return input_count(req);
}

} // namespace morvane_protocol::base_runner::polling
