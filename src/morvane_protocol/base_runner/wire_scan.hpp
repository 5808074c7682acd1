// Scanning serialized protobuf messages on the wire, for the truncation of oversized outputs: the lengths
// of the texts and payloads of each output, found without parsing the message. Needs no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace base_runner::wire {

// A byte range inside a serialized message.
struct Span {
    const uint8_t *p = nullptr;
    size_t n = 0;
};

bool read_varint(const uint8_t *&p, const uint8_t *end, uint64_t &out);

// Calls f(field_number, payload) for every length-delimited field of a serialized message, in order.
template <typename F> void for_each_len_field(Span msg, F &&f) {
    const uint8_t *p = msg.p, *end = msg.p + msg.n;
    while (p < end) {
        uint64_t key;
        if (!read_varint(p, end, key))
            throw std::runtime_error("malformed serialized output");
        uint32_t number = static_cast<uint32_t>(key >> 3);
        switch (key & 7) {
        case 0: {
            uint64_t ignored;
            if (!read_varint(p, end, ignored))
                throw std::runtime_error("malformed serialized output");
            break;
        }
        case 1:
            p += 8;
            break;
        case 5:
            p += 4;
            break;
        case 2: {
            uint64_t len;
            if (!read_varint(p, end, len) || len > static_cast<uint64_t>(end - p))
                throw std::runtime_error("malformed serialized output");
            f(number, Span{p, static_cast<size_t>(len)});
            p += len;
            break;
        }
        default:
            throw std::runtime_error("unsupported wire type in serialized output");
        }
        if (p > end)
            throw std::runtime_error("malformed serialized output");
    }
}

// The field numbers of the fields that truncation reads, taken from the message descriptors.
struct TruncationFields {
    uint32_t multi_output_response, outputs, data, text, raw, parts, part_data, string_value;
    uint32_t media[3];        // image, audio, video in Data
    uint32_t media_base64[3]; // base64 in Image, Audio, Video

};

// What the serialized bytes tell of one output.
struct OutputWire {
    bool has_text = false;
    Span raw;
    std::vector<Span> part_strings; // one per part, in order (empty when the part has no text)
    bool has_media[3] = {false, false, false};
    Span media_base64[3];
};

// The outputs of a serialized RunnerItemOutput (multi_output_response.outputs), in order. Throws
// std::runtime_error for a malformed message.
std::vector<OutputWire> scan_outputs(Span serialized, const TruncationFields &f);

} // namespace base_runner::wire
