/*
 * Walks a serialized RunnerItemOutput in protobuf wire format without parsing it, and gathers for
 * each output the views that truncation sizes: the text's raw bytes, the string of each part, and
 * each media kind's base64. Each nesting level is one pass of for_each_len_field, with a lambda
 * that keeps only the field number named in TruncationFields. Fields that are not length-delimited
 * are skipped. The views point into `serialized`, so those bytes must outlive the returned vector.
 */
#include "morvane_protocol/base_runner/output_scan.hpp"

#include "morvane_protocol/utils/wire.hpp"

namespace morvane_protocol::base_runner::output_scan {

namespace {

namespace wire = utils::wire;

// Calls f(field_number, payload) for every length-delimited field of a serialized message, in order.
template <typename F> void for_each_len_field(std::string_view message, F &&f) {
    wire::Reader reader(message);
    wire::Field field;
    while (reader.next(field))
        if (field.wire == wire::kLen)
            f(field.number, field.bytes);
}

} // namespace

std::vector<OutputWire> scan_outputs(std::string_view serialized, const TruncationFields &f) {
    std::string_view mor;
    bool has_mor = false;
    // When the message repeats multi_output_response, the last occurrence is the one scanned.
    for_each_len_field(serialized, [&](uint32_t n, std::string_view s) {
        if (n == f.multi_output_response) {
            mor = s;
            has_mor = true;
        }
    });
    std::vector<OutputWire> outputs;
    if (!has_mor)
        return outputs;
    for_each_len_field(mor, [&](uint32_t n, std::string_view out) {
        if (n != f.outputs)
            return;
        OutputWire w;
        for_each_len_field(out, [&](uint32_t on, std::string_view data) {
            if (on != f.data)
                return;
            // The entry is reset at each data field, so an output with several data fields keeps
            // only the last one's contents.
            w = OutputWire{};
            for_each_len_field(data, [&](uint32_t dn, std::string_view s) {
                if (dn == f.text) {
                    w.has_text = true;
                    w.raw = std::string_view{};
                    for_each_len_field(s, [&](uint32_t tn, std::string_view r) {
                        if (tn == f.raw)
                            w.raw = r;
                    });
                } else if (dn == f.parts) {
                    std::string_view value;
                    for_each_len_field(s, [&](uint32_t pn, std::string_view pdata) {
                        if (pn != f.part_data)
                            return;
                        value = std::string_view{};
                        for_each_len_field(pdata, [&](uint32_t sn, std::string_view sv) {
                            if (sn == f.string_value)
                                value = sv;
                        });
                    });
                    // A part without a string_value still pushes an empty view, which keeps
                    // part_strings one-to-one with the parts, in order.
                    w.part_strings.push_back(value);
                } else {
                    // The field number is compared with all three media numbers. For example, dn
                    // equal to f.media[1] fills only slot 1.
                    for (int k = 0; k < 3; ++k) {
                        if (dn != f.media[k])
                            continue;
                        w.has_media[k] = true;
                        w.media_base64[k] = std::string_view{};
                        for_each_len_field(s, [&](uint32_t bn, std::string_view b) {
                            if (bn == f.media_base64[k])
                                w.media_base64[k] = b;
                        });
                    }
                }
            });
        });
        outputs.push_back(std::move(w));
    });
    return outputs;
}

} // namespace morvane_protocol::base_runner::output_scan
