// Cutting UTF-8 texts at a code point boundary (base_runner/utf8_cut).
#include "morvane_protocol/base_runner/utf8_cut.hpp"

#include <doctest/doctest.h>

#include <cstdint>
#include <string>

using morvane_protocol::base_runner::utf8::lead_bytes;
using morvane_protocol::base_runner::utf8::prefix_bytes;

namespace {

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// The reference: walks the text byte by byte.
size_t slow_prefix(const std::string &s, long long chars) {
    if (chars <= 0)
        return 0;
    long long seen = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == chars)
            return i;
    return s.size();
}

} // namespace

TEST_CASE("code points are counted by their lead bytes, across the eight-byte blocks") {
    // 1, 2, 3 and 4 bytes per code point, so that code points straddle every block boundary.
    const std::string unit = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀: 4 code points, 10 bytes
    std::string text;
    for (int i = 0; i < 7; ++i)
        text += unit;
    for (size_t n = 0; n <= text.size(); ++n) {
        size_t expected = 0;
        for (size_t i = 0; i < n; ++i)
            expected += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        CAPTURE(n);
        CHECK(lead_bytes(bytes(text), n) == expected);
    }
    CHECK(lead_bytes(bytes(text), text.size()) == 28);
}

TEST_CASE("a prefix ends on a code point boundary") {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    CHECK(prefix_bytes(bytes(text), text.size(), 0) == 0);
    CHECK(prefix_bytes(bytes(text), text.size(), -5) == 0);
    CHECK(prefix_bytes(bytes(text), text.size(), 1) == 1);
    CHECK(prefix_bytes(bytes(text), text.size(), 2) == 3);
    CHECK(prefix_bytes(bytes(text), text.size(), 3) == 6);
    CHECK(prefix_bytes(bytes(text), text.size(), 4) == 10);
    CHECK(prefix_bytes(bytes(text), text.size(), 5) == text.size()); // exactly all of it
    CHECK(prefix_bytes(bytes(text), text.size(), 6) == text.size()); // more than there is
    // A text that begins with continuation bytes (cut out of a longer one): they belong to no code point here.
    const std::string tail = "\x98\x80"
                             "ab";
    CHECK(prefix_bytes(bytes(tail), tail.size(), 1) == 3);
}

TEST_CASE("a prefix is found the same way across the 64 KiB blocks of the fast path") {
    // Three-byte code points around the block boundary at 65536, which falls inside one of them.
    std::string text(65535, 'x');
    for (int i = 0; i < 4; ++i)
        text += "\xE2\x82\xAC";
    text += std::string(70000, 'y');
    const long long total = static_cast<long long>(lead_bytes(bytes(text), text.size()));
    for (long long chars :
         {0LL, 1LL, 65534LL, 65535LL, 65536LL, 65537LL, 65538LL, 65539LL, 100000LL, total - 1, total, total + 1}) {
        CAPTURE(chars);
        CHECK(prefix_bytes(bytes(text), text.size(), chars) == slow_prefix(text, chars));
    }
}
