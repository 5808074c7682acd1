// Truncation of oversized unary outputs.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/output_scan.hpp"
#include "morvane_protocol/base_runner/polling.hpp"
#include "morvane_protocol/base_runner/utf8_cut.hpp"
#include "morvane_protocol/utils/wire_descriptors.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

using output_scan::OutputWire;

namespace {

// The output is serialized once (that is its measured size). The walk then works on the serialized bytes:
// it finds the lengths of the texts and payloads it may change there, cuts texts straight from their UTF-8
// bytes, and applies the changes to the message after the serialized copy has been dropped, so that a huge
// output costs one serialization and the new texts, not a copy of every field it reads.
// (ByteSize() would measure no cheaper: this protobuf runtime serializes to count, in the same time and with the
// same transient memory, and an output over the limit would then be serialized a second time.)

constexpr const char *kTruncationSuffix = "\n\n[TRUNCATED - output exceeded size limit]";
constexpr long long kTextThreshold = 1000;
constexpr long long kShortestPrefix = 100;

} // namespace

output_scan::TruncationFields truncation_fields(nb::handle output) {
    namespace wd = utils::wire_descriptors;
    using wd::Kind;
    output_scan::TruncationFields f;
    auto type_of = [](nb::handle field) {
        return field.attr("message_type");
    };
    nb::object mor = wd::field(output, "multi_output_response", Kind::kMessage);
    f.multi_output_response = wd::number(mor);
    nb::object outs = wd::field(type_of(mor), "outputs", Kind::kMessage);
    f.outputs = wd::number(outs);
    nb::object dat = wd::field(type_of(outs), "data", Kind::kMessage);
    f.data = wd::number(dat);
    nb::object data_t = type_of(dat);
    nb::object txt = wd::field(data_t, "text", Kind::kMessage);
    f.text = wd::number(txt);
    f.raw = wd::number_of(type_of(txt), "raw", Kind::kText);
    nb::object prt = wd::field(data_t, "parts", Kind::kMessage);
    f.parts = wd::number(prt);
    f.part_data = wd::number_of(type_of(prt), "data", Kind::kMessage);
    f.string_value = wd::number_of(data_t, "string_value", Kind::kText);
    const char *names[3] = {"image", "audio", "video"};
    for (int k = 0; k < 3; ++k) {
        nb::object m = wd::field(data_t, names[k], Kind::kMessage);
        f.media[k] = wd::number(m);
        f.media_base64[k] = wd::number_of(type_of(m), "base64", Kind::kText);
    }
    return f;
}

namespace {

// Cuts a text of `size` bytes by the cutting rule; returns the new text (UTF-8 bytes) and its size.
nb::object cut_text(std::string_view text, long long current_size, long long target_size,
                    long long &new_size_bytes) {
    double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
    long long keep = static_cast<long long>(static_cast<double>(text.size()) * ratio * 0.9);
    keep = std::max(kShortestPrefix, keep);
    size_t prefix;
    {
        glue::ReleaseGil nogil;
        const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
        prefix = utf8::prefix_bytes(bytes, text.size(), keep);
    }
    const size_t suffix_len = std::strlen(kTruncationSuffix);
    PyObject *out = glue::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(prefix + suffix_len)));
    char *dst = PyBytes_AS_STRING(out);
    {
        glue::ReleaseGil nogil;
        std::memcpy(dst, text.data(), prefix);
        std::memcpy(dst + prefix, kTruncationSuffix, suffix_len);
    }
    new_size_bytes = static_cast<long long>(prefix + suffix_len);
    return nb::steal(out);
}

struct OutputPlan {
    nb::object new_text;                              // invalid when the text stays
    std::vector<std::pair<size_t, nb::object>> parts; // (part index, new text)
    bool clear[3] = {false, false, false};
    bool binary_cleared = false;
};

// The plan of the changes, from the serialized bytes: which texts are cut (and to what) and which
// payloads are cleared, output after output until the estimated size reaches the target. Returns the
// estimated size after the changes.
long long plan_changes(nb::handle result, nb::handle serialized, long long current_size, long long target_size,
                       std::vector<OutputPlan> &plans) {
    output_scan::TruncationFields fields = truncation_fields(result);
    std::string_view whole(PyBytes_AS_STRING(serialized.ptr()),
                           static_cast<size_t>(PyBytes_GET_SIZE(serialized.ptr())));
    std::vector<OutputWire> wires = output_scan::scan_outputs(whole, fields);
    auto cut = [&](std::string_view text) {
        long long new_size = 0;
        nb::object new_text = cut_text(text, current_size, target_size, new_size);
        current_size -= static_cast<long long>(text.size()) - new_size;
        return new_text;
    };
    for (const OutputWire &w : wires) {
        if (current_size <= target_size)
            break;
        OutputPlan plan;
        if (w.has_text && w.raw.size() > 0 && static_cast<long long>(w.raw.size()) > kTextThreshold)
            plan.new_text = cut(w.raw);
        for (size_t j = 0; j < w.part_strings.size(); ++j) {
            if (current_size <= target_size)
                break;
            std::string_view sv = w.part_strings[j];
            if (sv.size() > 0 && static_cast<long long>(sv.size()) > kTextThreshold)
                plan.parts.emplace_back(j, cut(sv));
        }
        for (int k = 0; k < 3; ++k) {
            if (w.has_media[k] && w.media_base64[k].size() > 0) {
                current_size -= static_cast<long long>(w.media_base64[k].size());
                plan.clear[k] = true;
                plan.binary_cleared = true;
            }
        }
        plans.push_back(std::move(plan));
    }
    return current_size;
}

// The planned changes, applied to the message in the walk's order.
void apply_changes(nb::handle result, std::vector<OutputPlan> &plans, nb::handle logger, nb::handle codes) {
    static const char *media_names[3] = {"image", "audio", "video"};
    static const char *cleared_lines[3] = {"Cleared image.base64 due to size limit",
                                           "Cleared audio.base64 due to size limit",
                                           "Cleared video.base64 due to size limit"};
    nb::object outputs = result.attr("multi_output_response").attr("outputs");
    for (size_t i = 0; i < plans.size(); ++i) {
        OutputPlan &plan = plans[i];
        nb::object output = outputs[nb::int_(i)];
        nb::object data = output.attr("data");
        if (plan.new_text.is_valid()) {
            nb::setattr(data.attr("text"), "raw", plan.new_text);
            plan.new_text = nb::object();
        }
        if (!plan.parts.empty()) {
            nb::object parts = data.attr("parts");
            for (auto &[j, text] : plan.parts) {
                nb::setattr(parts[nb::int_(j)].attr("data"), "string_value", text);
                text = nb::object();
            }
        }
        for (int k = 0; k < 3; ++k) {
            if (!plan.clear[k])
                continue;
            data.attr(media_names[k]).attr("ClearField")("base64");
            logger.attr("warning")(cleared_lines[k]);
        }
        if (plan.binary_cleared) {
            nb::object status = output.attr("status");
            nb::setattr(status, "code", codes.attr("FAILURE"));
            nb::setattr(status, "description", nb::str("Binary data cleared due to size limit"));
            nb::setattr(status, "details",
                        nb::str("Image/audio/video data was removed because response exceeded size limit"));
        }
    }
}

// The response's status tells of the truncation.
void note_truncation(nb::handle result, long long original_size, long long final_size, nb::handle codes) {
    std::string sizes = "Original size: " + std::to_string(original_size) +
                        " bytes, truncated to approx: " + std::to_string(final_size) + " bytes";
    nb::object status = result.attr("multi_output_response").attr("status");
    nb::object success = codes.attr("SUCCESS");
    nb::object code = status.attr("code");
    if (code.equal(success) || !truthy(code)) {
        nb::setattr(status, "code", success);
        nb::setattr(status, "description", nb::str("Success (output truncated to fit size limit)"));
        nb::setattr(status, "details", nb::str(sizes.c_str()));
    } else {
        // A failure that the model reported stays a failure; the note of the truncation joins its details.
        std::string details = nb::cast<std::string>(status.attr("details"));
        nb::setattr(status, "details", nb::str((details.empty() ? sizes : details + " (" + sizes + ")").c_str()));
    }
}

} // namespace

Truncation truncate_output(nb::handle self, nb::handle result) {
    Truncation done{nb::borrow(result), false, std::nullopt};
    if (!truthy(result.attr("HasField")("multi_output_response")))
        return done;
    nb::object serialized = result.attr("SerializeToString")();
    const long long original_size = static_cast<long long>(PyBytes_GET_SIZE(serialized.ptr()));
    done.measured_size = original_size;
    nb::object limit_obj = g_module.attr("MAX_RUNNER_RESPONSE_SIZE");
    const long long limit = nb::cast<long long>(limit_obj);
    if (original_size <= limit)
        return done;

    nb::object logger = self.attr("logger");
    logger.attr("warning")(
        "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data to fit.",
        original_size, limit_obj);
    const long long target_size = static_cast<long long>(static_cast<double>(limit) * 0.95);
    std::vector<OutputPlan> plans;
    const long long final_size = plan_changes(result, serialized, original_size, target_size, plans);
    serialized = nb::object(); // the serialized copy is no longer needed
    nb::object codes = imported("status_code_pb2", "morvane_grpc.grpc.api.status");
    apply_changes(result, plans, logger, codes);
    note_truncation(result, original_size, final_size, codes);
    logger.attr("info")(nb::str(("Successfully truncated response from " + std::to_string(original_size) +
                                 " to approx " + std::to_string(final_size) + " bytes")
                                    .c_str()));
    done.truncated = true;
    return done;
}

nb::object truncate_runner_item_output(nb::handle self, nb::handle result) {
    Truncation done = truncate_output(self, result);
    return nb::make_tuple(done.output, done.truncated);
}

Truncation truncate_for_sending(nb::handle runner, nb::handle result) {
    nb::object method = runner.attr("_truncate_runner_item_output");
    nb::object own = g_module.attr("BaseRunner").attr("__dict__")["_truncate_runner_item_output"];
    if (nb::getattr(method, "__func__", nb::none()).is(own) &&
        nb::getattr(method, "__self__", nb::none()).is(runner))
        return truncate_output(runner, result);
    // An override: what it returns, with no measured size.
    return Truncation{method(result)[0], false, std::nullopt};
}

} // namespace morvane_protocol::base_runner::polling
