/*
 * Out-of-line parts of the wire reader: the throw that all of Reader's checks share, and the walk
 * that finds where a group ends. Reader::read_payload calls skip_group right after a start-group
 * tag. skip_group steps over each inner field with the header's decoders until it meets the end
 * tag that closes the outer group. It then returns the contents before that tag, which Reader
 * hands out as Field::bytes.
 */
#include "morvane_protocol/utils/wire.hpp"

#include <vector>

namespace morvane_protocol::utils::wire {

void Reader::malformed() {
    throw Error("malformed message bytes");
}

const char *Reader::skip_group(const char *p, const char *end, std::uint32_t number, std::string_view &contents) {
    // Walked without recursion, so that deeply nested groups cannot exhaust the stack: `open` holds the
    // numbers of the groups entered inside this one.
    const char *begin = p;
    std::vector<std::uint32_t> open;
    while (p < end) {
        const char *tag_start = p;
        std::uint32_t inner;
        int wire;
        p = get_tag(p, end, inner, wire);
        if (!p)
            return nullptr;
        std::uint64_t ignored;
        std::string_view payload;
        switch (wire) {
        case kVarint:
            p = get_varint64(p, end, ignored);
            break;
        case kFixed64:
            p = end - p < 8 ? nullptr : p + 8;
            break;
        case kFixed32:
            p = end - p < 4 ? nullptr : p + 4;
            break;
        case kLen:
            p = get_length_prefixed(p, end, payload);
            break;
        case kStartGroup:
            open.push_back(inner);
            break;
        case kEndGroup:
            // An end tag closes the innermost open nested group first, and it must carry that
            // group's number. Only when no nested group is open can it close the outer one.
            if (!open.empty()) {
                if (open.back() != inner)
                    return nullptr;
                open.pop_back();
                break;
            }
            if (inner != number)
                return nullptr;
            // The contents stop before the end tag: for group 5 holding one varint field, they are
            // that field's tag and varint bytes, without the closing tag of field 5.
            contents = std::string_view(begin, static_cast<std::size_t>(tag_start - begin));
            return p;
        default:
            return nullptr;
        }
        if (!p)
            return nullptr;
    }
    return nullptr; // the bytes end inside the group
}

} // namespace morvane_protocol::utils::wire
