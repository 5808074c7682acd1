// The scan of a serialized output for its texts and payloads, on which the truncation of oversized outputs
// decides (base_runner/output_scan): what it finds, what it passes over, and the bytes it refuses.
#include "morvane_protocol/base_runner/output_scan.hpp"
#include "morvane_protocol/utils/wire.hpp"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace scan = morvane_protocol::base_runner::output_scan;
namespace wire = morvane_protocol::utils::wire;

namespace {

// Field numbers as a message library could give them: small ones, and some whose tags take two or more bytes.
scan::TruncationFields fields() {
    scan::TruncationFields f{};
    f.multi_output_response = 16;
    f.outputs = 1;
    f.data = 3;
    f.text = 4;
    f.raw = 2;
    f.parts = 9;
    f.part_data = 2;
    f.string_value = 10;
    f.media[0] = 1; // image
    f.media[1] = 3; // audio
    f.media[2] = 2; // video
    f.media_base64[0] = 2;
    f.media_base64[1] = 1;
    f.media_base64[2] = 3000;
    return f;
}

std::string len(std::uint32_t number, const std::string &payload) {
    std::string out;
    wire::put_len(out, number, payload);
    return out;
}

std::string varint_field(std::uint32_t number, std::uint64_t value) {
    std::string out;
    wire::put_tag(out, number, wire::kVarint);
    wire::put_varint(out, value);
    return out;
}

// The scan of exactly `bytes`, in a buffer of their size (so that AddressSanitizer sees any read past the end),
// kept with the outputs whose views point into it.
struct Scanned {
    std::vector<char> bytes;
    std::vector<scan::OutputWire> outputs;
    std::size_t size() const { return outputs.size(); }
    bool empty() const { return outputs.empty(); }
    const scan::OutputWire &operator[](std::size_t i) const { return outputs[i]; }
};

Scanned scan_exact(const std::string &bytes) {
    Scanned s{std::vector<char>(bytes.begin(), bytes.end()), {}};
    s.outputs = scan::scan_outputs(std::string_view(s.bytes.data(), s.bytes.size()), fields());
    return s;
}

const scan::TruncationFields F = fields();

std::string part(const std::string &data_bytes) {
    return len(F.parts, len(F.part_data, data_bytes));
}

// A response of two outputs: the first with a text, three parts (with a text, without one, with two texts) and an
// image; the second with a video whose payload is empty and an audio.
std::string two_outputs() {
    const std::string data1 = len(F.text, len(F.raw, "hello")) + part(len(F.string_value, "first part")) +
                              part(varint_field(11, 7)) +
                              part(len(F.string_value, "old") + len(F.string_value, "new")) +
                              len(F.media[0], len(F.media_base64[0], "IMAGEBYTES"));
    const std::string data2 = len(F.media[2], varint_field(7, 1)) + len(F.media[1], len(F.media_base64[1], "AU"));
    const std::string mor = varint_field(2, 1) + len(F.outputs, len(1, "output-1") + len(F.data, data1)) +
                            len(F.outputs, len(F.data, data2));
    return varint_field(3, 150) + len(F.multi_output_response, mor);
}

} // namespace

TEST_CASE("the texts, parts and payloads of each output, in order") {
    const std::string bytes = two_outputs();
    const auto outputs = scan_exact(bytes);
    REQUIRE(outputs.size() == 2);
    const scan::OutputWire &a = outputs[0], &b = outputs[1];
    CHECK(a.has_text);
    CHECK(a.raw == "hello");
    CHECK(a.part_strings == std::vector<std::string_view>{"first part", "", "new"});
    CHECK(a.has_media[0]);
    CHECK(a.media_base64[0] == "IMAGEBYTES");
    CHECK_FALSE(a.has_media[1]);
    CHECK_FALSE(a.has_media[2]);
    CHECK_FALSE(b.has_text);
    CHECK(b.part_strings.empty());
    CHECK(b.has_media[2]); // a video without a payload is still a video
    CHECK(b.media_base64[2].empty());
    CHECK(b.has_media[1]);
    CHECK(b.media_base64[1] == "AU");
    // The views point into the scanned bytes, from which the truncation cuts.
    CHECK(a.raw.data() >= outputs.bytes.data());
    CHECK(a.raw.data() + a.raw.size() <= outputs.bytes.data() + outputs.bytes.size());
}

TEST_CASE("a response without outputs, and outputs without data") {
    CHECK(scan_exact("").empty());
    CHECK(scan_exact(varint_field(3, 1)).empty());
    CHECK(scan_exact(len(F.multi_output_response, "")).empty());
    const auto outputs =
        scan_exact(len(F.multi_output_response, len(F.outputs, "") + len(F.outputs, len(1, "id"))));
    REQUIRE(outputs.size() == 2); // each output counts, so that the plans line up with the message's outputs
    CHECK_FALSE(outputs[0].has_text);
    CHECK_FALSE(outputs[1].has_media[0]);
}

TEST_CASE("a field of a known number under another wire type is another field, and is passed over") {
    // A message library keeps such a field as an unknown one and writes it back: it is not the field of the
    // same number.
    std::string fixed32;
    wire::put_tag(fixed32, F.raw, wire::kFixed32);
    fixed32 += std::string(4, '\x01');
    const std::string group = [] {
        std::string g;
        wire::put_tag(g, F.text, wire::kStartGroup);
        g += len(F.raw, "in a group");
        wire::put_tag(g, F.text, wire::kEndGroup);
        return g;
    }();
    const std::string data = varint_field(F.text, 5) + group + varint_field(F.parts, 1) +
                             len(F.media[0], varint_field(F.media_base64[0], 9)) +
                             len(F.text, fixed32 + len(F.raw, "kept"));
    const std::string mor =
        varint_field(F.outputs, 4) + len(F.outputs, len(F.data, data)) + varint_field(F.data, 1);
    const auto outputs = scan_exact(varint_field(F.multi_output_response, 1) + len(F.multi_output_response, mor));
    REQUIRE(outputs.size() == 1);
    CHECK(outputs[0].has_text);
    CHECK(outputs[0].raw == "kept");
    CHECK(outputs[0].part_strings.empty());
    CHECK(outputs[0].has_media[0]);
    CHECK(outputs[0].media_base64[0].empty());
}

TEST_CASE("a later occurrence of a text's raw or a payload replaces an earlier one, as when parsed") {
    const std::string data = len(F.text, len(F.raw, "first") + len(F.raw, "second")) +
                             len(F.media[1], len(F.media_base64[1], "one") + len(F.media_base64[1], "two"));
    const auto outputs = scan_exact(len(F.multi_output_response, len(F.outputs, len(F.data, data))));
    REQUIRE(outputs.size() == 1);
    CHECK(outputs[0].raw == "second");
    CHECK(outputs[0].media_base64[1] == "two");
}

TEST_CASE("cut at every byte: refused, except where the response itself may end") {
    const std::string whole = two_outputs();
    const std::size_t first_field = varint_field(3, 150).size();
    REQUIRE(scan_exact(whole).size() == 2);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        CAPTURE(n);
        const std::string cut = whole.substr(0, n);
        if (n == 0 || n == first_field) {
            // A whole field of the response, and nothing of the outputs: a response without outputs.
            CHECK(scan_exact(cut).empty());
        } else {
            CHECK_THROWS_AS(scan_exact(cut), wire::Error);
        }
    }
}

TEST_CASE("malformed bytes at every depth the scan enters are refused") {
    const std::string bad_varint = std::string(1, static_cast<char>(wire::kVarint | (5 << 3))) + "\x80\x80";
    const std::string endless_varint = varint_field(5, 0).substr(0, 1) + std::string(11, '\x80') + "\x01";
    const std::string long_length = [] {
        std::string s;
        wire::put_tag(s, 7, wire::kLen);
        wire::put_varint(s, 1000);
        return s + "short";
    }();
    const std::string huge_length = [] {
        std::string s;
        wire::put_tag(s, 7, wire::kLen);
        wire::put_varint(s, UINT64_MAX);
        return s + "x";
    }();
    const std::string reserved = std::string(1, static_cast<char>(6 | (5 << 3)));
    const std::string bad[] = {bad_varint, endless_varint, long_length, huge_length, reserved};
    // Each way into the message, with the bad bytes as the innermost payload.
    auto at_depth = [](int depth, const std::string &inner) -> std::string {
        switch (depth) {
        case 0:
            return inner;
        case 1:
            return len(F.multi_output_response, inner);
        case 2:
            return len(F.multi_output_response, len(F.outputs, inner));
        case 3:
            return len(F.multi_output_response, len(F.outputs, len(F.data, inner)));
        case 4:
            return len(F.multi_output_response, len(F.outputs, len(F.data, len(F.text, inner))));
        case 5:
            return len(F.multi_output_response, len(F.outputs, len(F.data, len(F.parts, inner))));
        case 6:
            return len(F.multi_output_response, len(F.outputs, len(F.data, part(inner))));
        default:
            return len(F.multi_output_response, len(F.outputs, len(F.data, len(F.media[2], inner))));
        }
    };
    for (int depth = 0; depth <= 7; ++depth) {
        for (const std::string &inner : bad) {
            CAPTURE(depth);
            CAPTURE(inner.size());
            CHECK_THROWS_AS(scan_exact(at_depth(depth, len(1, "ok") + inner)), wire::Error);
        }
    }
    // What the scan does not enter (a field it has no use for) it does not judge.
    CHECK(scan_exact(len(F.multi_output_response, len(F.outputs, len(F.data, len(77, bad_varint))))).size() == 1);
}
