#include "morvane_protocol/base_runner/utf8_cut.hpp"

#include <algorithm>
#include <cstring>

namespace morvane_protocol::base_runner::utf8 {

// The number of code points that begin in p[0..n): every byte that is not a continuation byte (10xxxxxx).
size_t lead_bytes(const uint8_t *p, size_t n) {
    size_t continuation = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        // Bit 7 set and bit 6 clear in a byte marks a continuation byte.
        continuation += static_cast<size_t>(__builtin_popcountll(x & ~(x << 1) & 0x8080808080808080ULL));
    }
    for (; i < n; ++i)
        continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

// The number of bytes taken by the first `chars` code points of a UTF-8 text, or the whole length when the
// text has no more code points than that.
size_t prefix_bytes(const uint8_t *p, size_t n, long long chars) {
    if (chars <= 0)
        return 0;
    const size_t block = 1 << 16;
    unsigned long long seen = 0; // code points that begin before position i
    size_t i = 0;
    while (i < n) {
        size_t len = std::min(block, n - i);
        size_t leads = lead_bytes(p + i, len);
        if (seen + leads <= static_cast<unsigned long long>(chars)) {
            seen += leads;
            i += len;
            continue;
        }
        for (size_t j = 0; j < len; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) {
                if (seen == static_cast<unsigned long long>(chars))
                    return i + j;
                ++seen;
            }
        }
        i += len;
    }
    return n;
}

} // namespace morvane_protocol::base_runner::utf8
