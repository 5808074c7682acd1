// Cutting UTF-8 texts at a code point boundary, straight from their bytes. Needs no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane_protocol::base_runner::utf8 {

// The number of code points that begin in p[0..n).
size_t lead_bytes(const uint8_t *p, size_t n);
// The number of bytes taken by the first `chars` code points of a UTF-8 text, or the whole length when the
// text has no more code points than that.
size_t prefix_bytes(const uint8_t *p, size_t n, long long chars);

} // namespace morvane_protocol::base_runner::utf8
