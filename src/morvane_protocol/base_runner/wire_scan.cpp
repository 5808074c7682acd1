/*
 * Finds the byte ranges of each output's text, part strings and media base64 payloads inside a
 * serialized RunnerItemOutput, without parsing it. read_varint decodes the keys and lengths, and
 * for_each_len_field walks the length-delimited fields of one message. scan_outputs nests such
 * walks from multi_output_response down to the payloads, matching each field number against
 * TruncationFields. Every Span it returns points into the caller's buffer, so the spans are usable
 * only while that buffer stays alive and unchanged.
 */
#include "morvane_protocol/base_runner/wire_scan.hpp"

namespace base_runner::wire {

// Reads a base-128 varint, low seven bits first, and moves p past its bytes; for example 0xAC 0x02
// gives 0x2C | (2 << 7) = 300. Returns false and leaves out untouched when the bytes end before a
// byte with a clear high bit, or after ten bytes (shift reaching 64).
bool read_varint(const uint8_t *&p, const uint8_t *end, uint64_t &out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            out = v;
            return true;
        }
    }
    return false;
}

// A multi_output_response that occurs more than once leaves only its last occurrence in mor, and
// no occurrence at all gives an empty vector.
std::vector<OutputWire> scan_outputs(Span serialized, const TruncationFields &f) {
    Span mor;
    bool has_mor = false;
    for_each_len_field(serialized, [&](uint32_t n, Span s) {
        if (n == f.multi_output_response) {
            mor = s;
            has_mor = true;
        }
    });
    std::vector<OutputWire> outputs;
    if (!has_mor)
        return outputs;
    for_each_len_field(mor, [&](uint32_t n, Span out) {
        if (n != f.outputs)
            return;
        OutputWire w;
        for_each_len_field(out, [&](uint32_t on, Span data) {
            if (on != f.data)
                return;
            // Each data field of an output starts the description over, so only the output's last
            // data field is described.
            w = OutputWire{};
            for_each_len_field(data, [&](uint32_t dn, Span s) {
                if (dn == f.text) {
                    w.has_text = true;
                    w.raw = Span{};
                    for_each_len_field(s, [&](uint32_t tn, Span r) {
                        if (tn == f.raw)
                            w.raw = r;
                    });
                } else if (dn == f.parts) {
                    Span value;
                    for_each_len_field(s, [&](uint32_t pn, Span pdata) {
                        if (pn != f.part_data)
                            return;
                        value = Span{};
                        for_each_len_field(pdata, [&](uint32_t sn, Span sv) {
                            if (sn == f.string_value)
                                value = sv;
                        });
                    });
                    // A part with no data or no string_value still adds an empty Span, so entry j
                    // always describes the output's part j.
                    w.part_strings.push_back(value);
                } else {
                    for (int k = 0; k < 3; ++k) {
                        if (dn != f.media[k])
                            continue;
                        w.has_media[k] = true;
                        w.media_base64[k] = Span{};
                        for_each_len_field(s, [&](uint32_t bn, Span b) {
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

} // namespace base_runner::wire
