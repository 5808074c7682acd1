// The request ids of the work polling: the hexadecimal digits of random (version 4) UUIDs.
#include "morvane_protocol/base_runner/polling.hpp"

#include <sys/random.h>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

// The hexadecimal digits of a new random (version 4) UUID. Its bytes come straight from the kernel's random
// source, as uuid.uuid4() takes them, but without giving the GIL up around the read: a request id per iteration
// would otherwise let the threads that wait for the GIL (gRPC's) in and out for nothing.
std::string uuid_hex() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
        return nb::cast<std::string>(glue::import("uuid").attr("uuid4")().attr("hex"));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (size_t i = 0; i < sizeof bytes; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return hex;
}

} // namespace morvane_protocol::base_runner::polling
