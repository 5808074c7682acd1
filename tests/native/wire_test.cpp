// Reading serialized protobuf messages field by field (utils/wire).
#include "morvane_protocol/utils/wire.hpp"

#include <doctest/doctest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wire = morvane_protocol::utils::wire;

namespace {

// Encodes v as a protobuf varint, seven bits per byte with the low bits first and the high bit set
// on every byte but the last. The do-while loop gives zero one byte. Example: 300 becomes 0xAC
// then 0x02.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char byte = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(byte | (v ? 0x80 : 0));
    } while (v);
    return out;
}

// The key is the field number shifted left by three, with the wire type in the low three bits, so
// number 1 with type 2 gives 0x0A.
std::string tag(std::uint32_t number, int type) {
    return varint((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(type));
}

// One Reader keeps its position between calls, so calling next until it returns false yields each
// field once, in order.
std::vector<wire::Field> read_all(const std::string &message) {
    std::vector<wire::Field> fields;
    wire::Reader reader(message);
    wire::Field field;
    while (reader.next(field))
        fields.push_back(field);
    return fields;
}

} // namespace

TEST_CASE("varints: the largest value, ten bytes at most, nothing read past the end") {
    std::uint64_t value = 0;
    // Sixty-four bits need ten groups of seven, and the tenth byte carries only the top bit.
    const std::string max = varint(UINT64_MAX);
    REQUIRE(max.size() == 10);
    // On success get_varint64 returns a pointer just past the varint's last byte. It returns
    // nullptr when the varint cannot be read.
    CHECK(wire::get_varint64(max.data(), max.data() + max.size(), value) == max.data() + 10);
    CHECK(value == UINT64_MAX);
    // Cut short: every prefix of it is unreadable.
    for (size_t n = 0; n < max.size(); ++n) {
        CAPTURE(n);
        CHECK(wire::get_varint64(max.data(), max.data() + n, value) == nullptr);
    }
    // An eleventh byte is never read: a varint that has not ended after ten is malformed.
    const std::string endless(11, '\x80');
    CHECK(wire::get_varint64(endless.data(), endless.data() + endless.size(), value) == nullptr);
}

TEST_CASE("every wire type is read, and `whole` spans the field as written") {
    const std::string payload = "hello";
    // Fixed fields are little-endian, so 0x01 in byte 0 and 0x02 in byte 7 read as
    // 0x0200000000000001.
    std::string fixed64(8, '\0'), fixed32(4, '\0');
    fixed64[0] = 0x01;
    fixed64[7] = 0x02;
    fixed32[0] = 0x7f;
    const std::string group_body = tag(5, wire::kVarint) + varint(9);
    // The message holds five fields, one of each readable wire type, and a start tag with its body
    // and end tag counts as one field.
    const std::string message = tag(1, wire::kVarint) + varint(300) + tag(2, wire::kFixed64) + fixed64 +
                                tag(3, wire::kLen) + varint(payload.size()) + payload + tag(4, wire::kStartGroup) +
                                group_body + tag(4, wire::kEndGroup) + tag(536870911, wire::kFixed32) + fixed32;
    const auto fields = read_all(message);
    REQUIRE(fields.size() == 5);
    CHECK(fields[0].number == 1);
    CHECK(fields[0].varint == 300);
    CHECK(fields[1].fixed == 0x0200000000000001ULL);
    CHECK(fields[2].bytes == payload);
    CHECK(fields[2].whole == tag(3, wire::kLen) + varint(5) + payload);
    CHECK(fields[3].wire == wire::kStartGroup);
    CHECK(fields[3].bytes == group_body);
    CHECK(fields[3].whole == tag(4, wire::kStartGroup) + group_body + tag(4, wire::kEndGroup));
    // 536870911 is 2^29 - 1, the largest number that still leaves three type bits in a 32-bit key.
    CHECK(fields[4].number == 536870911); // the largest field number
    CHECK(fields[4].fixed == 0x7f);
    std::string joined;
    // Joining every whole in order gives back the message byte for byte, so the spans leave no
    // gaps and do not overlap.
    for (const auto &f : fields)
        joined += std::string(f.whole);
    CHECK(joined == message);
}

TEST_CASE("nested groups are one field, however deep, and are walked without recursion") {
    std::string body;
    const int depth = 100000;
    for (int i = 0; i < depth; ++i)
        body += tag(7, wire::kStartGroup);
    for (int i = 0; i < depth; ++i)
        body += tag(7, wire::kEndGroup);
    const std::string message = tag(7, wire::kStartGroup) + body + tag(7, wire::kEndGroup);
    const auto fields = read_all(message);
    REQUIRE(fields.size() == 1);
    // The outer group's bytes are everything between its own start and end tags, which is all the
    // nested tags.
    CHECK(fields[0].bytes.size() == body.size());
}

TEST_CASE("malformed messages are refused, with no byte read past their end") {
    const std::string len5 = tag(3, wire::kLen) + varint(5);
    struct Case {
        const char *what;
        std::string bytes;
    };
    // In the second case, the key 1 << 32 decodes to field number 2^29, one past the largest, with
    // wire type 0.
    const Case cases[] = {
        {"field number 0", tag(0, wire::kVarint) + varint(1)},
        {"a field number past the largest", varint((std::uint64_t{1} << 32) | 0)},
        {"reserved wire type 6", tag(1, 6)},
        {"reserved wire type 7", tag(1, 7)},
        {"a varint cut short", tag(1, wire::kVarint) + "\x80"},
        {"a fixed64 cut short", tag(1, wire::kFixed64) + std::string(7, 'x')},
        {"a fixed32 cut short", tag(1, wire::kFixed32) + std::string(3, 'x')},
        {"a payload longer than the message", len5 + "abcd"},
        {"a length past any size", tag(3, wire::kLen) + varint(UINT64_MAX) + "abc"},
        {"an end tag without its start", tag(4, wire::kEndGroup)},
        {"a group that does not end", tag(4, wire::kStartGroup) + tag(1, wire::kVarint) + varint(1)},
        {"a group ended by another number", tag(4, wire::kStartGroup) + tag(5, wire::kEndGroup)},
        {"nested groups closed out of order", tag(4, wire::kStartGroup) + tag(5, wire::kStartGroup) +
                                                  tag(4, wire::kEndGroup) + tag(5, wire::kEndGroup) +
                                                  tag(4, wire::kEndGroup)},
        {"a malformed field inside a group", tag(4, wire::kStartGroup) + tag(1, 7) + tag(4, wire::kEndGroup)},
        {"a valid field, then a cut one", tag(1, wire::kVarint) + varint(1) + len5 + "ab"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        // A copy of exactly the message's size, so that AddressSanitizer sees a read past its end.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        std::string_view view(exact.data(), exact.size());
        // Malformed input throws Error, while next returning false means the message ended
        // cleanly.
        CHECK_THROWS_AS(
            {
                wire::Reader reader(view);
                wire::Field field;
                while (reader.next(field)) {
                }
            },
            wire::Error);
    }
}
