// Reading serialized protobuf messages without parsing them: small decoders for varints, fixed-width
// numbers and length-delimited payloads, a reader that walks the fields of one message in order, and the
// few writers that the prediction filter needs. Needs no interpreter. Used by the truncation of oversized
// outputs and by the prediction filter.
//
// Field numbers and widths are the message library's: the callers take them from its descriptors
// (utils/wire_descriptors.hpp). A real is declared `double` (written in 64 bits) or `float` (32 bits); a
// RealField says which, and a field of that number written in the other width is, for the message
// library, an unknown field that leaves the real at its default.
//
//     utils::wire::Reader reader(bytes);
//     utils::wire::Field field;
//     while (reader.next(field)) {          // throws wire::Error for bytes that are no message
//         if (field.number == 3 && field.wire == utils::wire::kLen)
//             ... field.bytes ...
//     }
//
// A group (wire type 3, deprecated but still valid) is one field: its contents up to the matching end
// tag, nested groups included. An end tag without its start, a start without its end, an end tag of
// another field number, the reserved wire types 6 and 7 and the field number 0 are malformed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane_protocol::utils::wire {

// Bytes that are not a well-formed message. Reaches the interpreter as ValueError (glue/errors.hpp
// translates std::invalid_argument so).
class Error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Decodes the varint at p, reading no byte at or past `end`. Returns the byte after it, or nullptr when
// the bytes end before the varint does or it runs past ten bytes. Bits past the 64th are dropped.
inline const char *get_varint64(const char *p, const char *end, std::uint64_t &value) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        auto byte = static_cast<unsigned char>(*p++);
        result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            value = result;
            return p;
        }
    }
    return nullptr;
}

// Decodes the tag at p: a field number from 1 to 2^29 - 1 and a wire type. Returns the byte after it, or
// nullptr when the tag is unreadable or names field 0 or a number past the largest.
inline const char *get_tag(const char *p, const char *end, std::uint32_t &number, int &wire) {
    std::uint64_t tag;
    p = get_varint64(p, end, tag);
    if (!p || tag >> 3 == 0 || tag > 0xffffffffu)
        return nullptr;
    number = static_cast<std::uint32_t>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    return p;
}

// Little-endian fixed-width numbers; the caller checks that the bytes are there.
inline std::uint32_t decode_fixed32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t decode_fixed64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A length-delimited payload at p: its length varint, then that many bytes. Returns the byte after the
// payload, or nullptr when the length is unreadable or the payload runs past `end`.
inline const char *get_length_prefixed(const char *p, const char *end, std::string_view &payload) {
    std::uint64_t len;
    p = get_varint64(p, end, len);
    if (!p || len > static_cast<std::uint64_t>(end - p))
        return nullptr;
    payload = std::string_view(p, static_cast<std::size_t>(len));
    return p + len;
}

// One field as read.
struct Field {
    std::uint32_t number = 0;
    int wire = 0;
    std::uint64_t varint = 0; // kVarint
    std::uint64_t fixed = 0;  // kFixed64, kFixed32 (zero-extended)
    std::string_view bytes;   // kLen: the payload; kStartGroup: the group's contents, without the end tag
    std::string_view whole;   // the field as written, from its tag to its last byte (a group's end tag)
};

// The double that a kFixed64 field holds.
inline double as_double(const Field &field) {
    double d;
    std::memcpy(&d, &field.fixed, 8);
    return d;
}

// The float that a kFixed32 field holds, widened exactly.
inline double as_float(const Field &field) {
    auto bits = static_cast<std::uint32_t>(field.fixed);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A real field as its message declares it: its number, and the wire type of its width (kFixed64 for
// `double`, kFixed32 for `float`).
struct RealField {
    std::uint32_t number = 0;
    int wire = kFixed64;

    // Whether `field` is this real, written in its declared width.
    bool holds(const Field &field) const { return field.number == number && field.wire == wire; }
    // The value of a field that holds() this real.
    double value(const Field &field) const { return wire == kFixed32 ? as_float(field) : as_double(field); }
    // Bytes of the value on the wire.
    std::size_t width() const { return wire == kFixed32 ? 4 : 8; }
    // Writes `value` in the declared width at `dst` (width() bytes). A double beyond the range of a float
    // becomes an infinity of its sign, as a float field stores it; NaN stays NaN.
    void encode(double value, char *dst) const {
        if (wire == kFixed32) {
            constexpr double kMax = std::numeric_limits<float>::max();
            float f = value > kMax    ? std::numeric_limits<float>::infinity()
                      : value < -kMax ? -std::numeric_limits<float>::infinity()
                                      : static_cast<float>(value); // NaN compares false: converted
            std::memcpy(dst, &f, 4);
        } else {
            std::memcpy(dst, &value, 8);
        }
    }
};

// The fields that a message knows, by number: the wire types under which the message library reads each,
// as a bit set (bit w for wire type w). A field read under another wire type is an unknown field to the
// library. Field numbers may be large (up to 2^29 - 1), so the set is a sorted list, not a table.
class KnownFields {
public:
    void add(std::uint32_t number, std::uint8_t wires) {
        auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                                   [](const auto &entry, std::uint32_t n) { return entry.first < n; });
        if (at != entries_.end() && at->first == number)
            at->second |= wires;
        else
            entries_.insert(at, {number, wires});
    }
    bool knows(std::uint32_t number, int wire) const {
        auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                                   [](const auto &entry, std::uint32_t n) { return entry.first < n; });
        return at != entries_.end() && at->first == number && ((at->second >> wire) & 1);
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint8_t>> entries_;
};

// ---- writing ---------------------------------------------------------------------------------

inline void put_varint(std::string &out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void put_tag(std::string &out, std::uint32_t number, int wire) {
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire));
}

// A length-delimited field: tag, length, payload.
inline void put_len(std::string &out, std::uint32_t number, std::string_view payload) {
    put_tag(out, number, kLen);
    put_varint(out, payload.size());
    out.append(payload);
}

// A real field in its declared width.
inline void put_real(std::string &out, const RealField &field, double value) {
    put_tag(out, field.number, field.wire);
    char raw[8];
    field.encode(value, raw);
    out.append(raw, field.width());
}

// The fields of one serialized message, in order.
class Reader {
public:
    explicit Reader(std::string_view message) : p_(message.data()), end_(message.data() + message.size()) {}

    // Reads the next field into `field`; returns false at the end of the message. Throws Error.
    bool next(Field &field) {
        if (p_ >= end_)
            return false;
        const char *start = p_;
        p_ = get_tag(p_, end_, field.number, field.wire);
        if (!p_)
            malformed();
        read_payload(field);
        field.whole = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

private:
    [[noreturn]] static void malformed();

    void read_payload(Field &field) {
        switch (field.wire) {
        case kVarint:
            p_ = get_varint64(p_, end_, field.varint);
            break;
        case kFixed64:
            if (end_ - p_ < 8)
                malformed();
            field.fixed = decode_fixed64(p_);
            p_ += 8;
            break;
        case kFixed32:
            if (end_ - p_ < 4)
                malformed();
            field.fixed = decode_fixed32(p_);
            p_ += 4;
            break;
        case kLen:
            p_ = get_length_prefixed(p_, end_, field.bytes);
            break;
        case kStartGroup:
            p_ = skip_group(p_, end_, field.number, field.bytes);
            break;
        default: // an end tag without its start, or a reserved wire type
            p_ = nullptr;
        }
        if (!p_)
            malformed();
    }

    // The contents of the group `number` that starts at p, up to its end tag. Returns the byte after the
    // end tag, or nullptr when the group is malformed or does not end before `end`.
    static const char *skip_group(const char *p, const char *end, std::uint32_t number,
                                  std::string_view &contents);

    const char *p_;
    const char *end_;
};

} // namespace morvane_protocol::utils::wire
