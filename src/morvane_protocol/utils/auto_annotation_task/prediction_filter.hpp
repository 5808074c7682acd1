// Filtering of serialized predictions: reads a `Data` message in protobuf wire format, keeps the
// concepts and regions that pass their rules, stamps the kept concepts, and writes the rewritten
// message. Pure C++; no interpreter involved.
#pragma once

#include "geometry.hpp"
#include "morvane_protocol/utils/wire.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane_protocol::utils::auto_annotation_task::prediction_filter {

// Field numbers of the messages read and written, and the widths of their reals, taken from their
// descriptors.
struct FieldNumbers {
    std::uint32_t data_concepts, data_regions;
    std::uint32_t concept_id, concept_metadata;
    wire::RealField concept_value;
    std::uint32_t region_region_info, region_data;
    std::uint32_t region_info_bounding_box;
    wire::RealField box_left_col, box_top_row, box_right_col, box_bottom_row;
    std::uint32_t struct_fields;
    wire::RealField value_number_value;
    // The fields of `Data`. A field read under another wire type than its own is an unknown field to the
    // message library, and the filter keeps unknown fields as they are.
    wire::KnownFields data_fields;
};

using enum wire::WireType;

struct Threshold {
    double lower = 0.0;
    double upper = 0.0;
    bool lower_inclusive = false;
    bool upper_inclusive = false;
};

inline bool is_above(double value, const Threshold &t) {
    return t.lower_inclusive ? value >= t.lower : value > t.lower;
}
inline bool is_below(double value, const Threshold &t) {
    return t.upper_inclusive ? value <= t.upper : value < t.upper;
}
inline bool in_range(double value, const Threshold &t) {
    return is_above(value, t) && is_below(value, t);
}
// Whether no score at all lies in the range: a bound that is not a number, a lower bound above the upper one,
// equal bounds that are not both inclusive, or two exclusive bounds with no number between them.
inline bool admits_no_score(const Threshold &t) {
    if (std::isnan(t.lower) || std::isnan(t.upper) || t.lower > t.upper)
        return true;
    if (t.lower == t.upper)
        return !(t.lower_inclusive && t.upper_inclusive);
    return !t.lower_inclusive && !t.upper_inclusive && std::nextafter(t.lower, t.upper) == t.upper;
}

// What one configured concept asks of a prediction.
struct Rule {
    std::uint64_t data_types = 0;
    Threshold threshold;
    const geometry::PreparedPolygon *polygon = nullptr; // none: no polygon test
    double concept_value = 0.0;                         // written into every passing prediction
};

struct Box {
    double left_col = 0, top_row = 0, right_col = 0, bottom_row = 0;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Rules = std::unordered_map<std::string, const Rule *, StringHash, std::equal_to<>>;

// The polygon test: no polygon passes; a polygon without a region fails; a region whose box has a
// coordinate that is not a finite number lies outside every polygon (and is counted for
// take_non_finite_boxes); otherwise the GEOS intersects predicate of the polygon and the region's box.
bool region_in_polygon(const Box *region, const geometry::PreparedPolygon *polygon);

// The number of boxes with a coordinate that is not a finite number that the polygon test met on the
// calling thread since the last call; the count starts again at zero.
std::uint64_t take_non_finite_boxes();

class Filter {
public:
    // `bounding_box_type`: the data type that the concepts inside regions are tested as.
    Filter(const FieldNumbers &numbers, std::uint64_t bounding_box_type);

    // Filters the serialized `Data` in `data` against `rules` (the active rules by concept id): appends
    // the rewritten message to `out` and returns whether at least one concept or region was kept. The
    // known fields other than `concepts` and `regions` are dropped; unknown fields are copied as they
    // are, so `out` may hold them even when nothing was kept.
    bool filter_data(std::string_view data, std::uint64_t data_type, const Box *parent, const Rules &rules,
                     std::string &out) const;

    // Decides one serialized `Concept`; when it passes, `appendix` receives the bytes that, merged into
    // the concept, set metadata "prediction_score" to its score and its value to the rule's value.
    bool filter_concept(const Rule *rule, std::string_view concept_bytes, std::uint64_t data_type,
                        const Box *parent, std::string &appendix) const;

    // Decides one serialized `Region`; when it passes, `out` receives the region with its data
    // rewritten (without tag and length), otherwise `out` is left as it was.
    bool filter_region(std::string_view region, const Rules &rules, std::string &out) const;

    // Appends the stamp of a passing concept, for `score` and `value`.
    void stamp(double score, double value, std::string &appendix) const;

private:
    // The rule and score tests of one concept, without writing anything.
    bool passes(const Rule *rule, double score, std::uint64_t data_type, const Box *parent) const;
    bool is_known_data_field(std::uint32_t number, int wire) const;

    FieldNumbers f_;
    std::uint64_t bounding_box_type_;
    std::string stamp_; // the stamp's bytes, reals zero
    std::size_t score_offset_ = 0;
    std::size_t value_offset_ = 0;
};

} // namespace morvane_protocol::utils::auto_annotation_task::prediction_filter
