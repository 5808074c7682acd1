// Scanning serialized protobuf messages on the wire, for the truncation of oversized outputs: the lengths
// of the texts and payloads of each output, found without parsing the message. Needs no interpreter.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane_protocol::base_runner::output_scan {

// The field numbers of the fields that truncation reads, taken from the message descriptors.
struct TruncationFields {
    uint32_t multi_output_response, outputs, data, text, raw, parts, part_data, string_value;
    uint32_t media[3];        // image, audio, video in Data
    uint32_t media_base64[3]; // base64 in Image, Audio, Video
};

// What the serialized bytes tell of one output. The views point into the scanned bytes.
struct OutputWire {
    bool has_text = false;
    std::string_view raw;
    std::vector<std::string_view> part_strings; // one per part, in order (empty when the part has no text)
    bool has_media[3] = {false, false, false};
    std::string_view media_base64[3];
};

// The outputs of a serialized RunnerItemOutput (multi_output_response.outputs), in order. Throws
// utils::wire::Error for a malformed message.
std::vector<OutputWire> scan_outputs(std::string_view serialized, const TruncationFields &f);

} // namespace morvane_protocol::base_runner::output_scan
