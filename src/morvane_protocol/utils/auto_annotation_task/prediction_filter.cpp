// Wire-format reading and writing of the filtered predictions.
#include "prediction_filter.hpp"

#include <cmath>
#include <cstring>
#include <utility>

namespace morvane_protocol::utils::auto_annotation_task::prediction_filter {

namespace {

using wire::Field;
using wire::put_len;
using wire::put_real;
using wire::put_tag;
using wire::put_varint;
using wire::Reader;

// Inserts, at `at`, the tag and length of the length-delimited field `number` whose payload runs from
// `at` to the end of `out`.
void insert_header(std::string &out, std::size_t at, std::uint32_t number) {
    char header[16];
    std::size_t n = 0;
    auto varint = [&](std::uint64_t value) {
        while (value >= 0x80) {
            header[n++] = static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        header[n++] = static_cast<char>(value);
    };
    varint((static_cast<std::uint64_t>(number) << 3) | kLen);
    varint(out.size() - at);
    out.insert(at, header, n);
}

// The box fields of a serialized `BoundingBox`, applied over `box` (a later occurrence wins, as when
// the message library merges them).
void read_box(std::string_view bytes, const FieldNumbers &f, Box &box) {
    Reader reader(bytes);
    Field field;
    while (reader.next(field)) {
        if (f.box_left_col.holds(field))
            box.left_col = f.box_left_col.value(field);
        else if (f.box_top_row.holds(field))
            box.top_row = f.box_top_row.value(field);
        else if (f.box_right_col.holds(field))
            box.right_col = f.box_right_col.value(field);
        else if (f.box_bottom_row.holds(field))
            box.bottom_row = f.box_bottom_row.value(field);
    }
}

} // namespace

namespace {
// Boxes that were no box, met by the polygon test on this thread; the caller that owns the report
// takes the count after each filtering.
thread_local std::uint64_t t_non_finite_boxes = 0;
} // namespace

bool region_in_polygon(const Box *region, const geometry::PreparedPolygon *polygon) {
    if (!polygon)
        return true;
    if (!region)
        return false;
    if (!std::isfinite(region->left_col) || !std::isfinite(region->top_row) || !std::isfinite(region->right_col) ||
        !std::isfinite(region->bottom_row)) {
        ++t_non_finite_boxes;
        return false;
    }
    return polygon->intersects_box(region->left_col, region->top_row, region->right_col, region->bottom_row);
}

std::uint64_t take_non_finite_boxes() {
    return std::exchange(t_non_finite_boxes, 0);
}

Filter::Filter(const FieldNumbers &numbers, std::uint64_t bounding_box_type)
    : f_(numbers), bounding_box_type_(bounding_box_type) {
    // The stamp's bytes with zero reals; stamp() copies them and writes the two reals in place, each in
    // the width that its field declares.
    // Value { number_value: score }
    std::string number;
    put_real(number, f_.value_number_value, 0.0);
    score_offset_ = number.size() - f_.value_number_value.width();
    // Struct.fields map entry { key: "prediction_score", value: ... }; when parsed, a later entry of a
    // key replaces an earlier one.
    std::string entry;
    put_len(entry, 1, "prediction_score");
    std::size_t before_value = entry.size();
    put_len(entry, 2, number);
    score_offset_ += before_value + (entry.size() - before_value - number.size());
    std::string fields;
    std::size_t fields_head = 0;
    put_len(fields, f_.struct_fields, entry);
    fields_head = fields.size() - entry.size();
    score_offset_ += fields_head;
    put_len(stamp_, f_.concept_metadata, fields);
    score_offset_ += stamp_.size() - fields.size();
    put_real(stamp_, f_.concept_value, 0.0);
    value_offset_ = stamp_.size() - f_.concept_value.width();
}

void Filter::stamp(double score, double value, std::string &appendix) const {
    std::size_t base = appendix.size();
    appendix.append(stamp_);
    f_.value_number_value.encode(score, appendix.data() + base + score_offset_);
    f_.concept_value.encode(value, appendix.data() + base + value_offset_);
}

bool Filter::is_known_data_field(std::uint32_t number, int wire) const {
    return f_.data_fields.knows(number, wire);
}

bool Filter::passes(const Rule *rule, double score, std::uint64_t data_type, const Box *parent) const {
    if (!rule)
        return false;
    if ((data_type & rule->data_types) == 0)
        return false;
    if (!in_range(score, rule->threshold))
        return false;
    return region_in_polygon(parent, rule->polygon);
}

// The score of a serialized concept: its last `value` (0.0 when absent).
namespace {
double score_of(std::string_view concept_bytes, const wire::RealField &value) {
    double score = 0.0;
    Reader reader(concept_bytes);
    Field field;
    while (reader.next(field))
        if (value.holds(field))
            score = value.value(field);
    return score;
}
} // namespace

bool Filter::filter_concept(const Rule *rule, std::string_view concept_bytes, std::uint64_t data_type,
                            const Box *parent, std::string &appendix) const {
    if (!rule)
        return false;
    double score = score_of(concept_bytes, f_.concept_value);
    if (!passes(rule, score, data_type, parent))
        return false;
    stamp(score, rule->concept_value, appendix);
    return true;
}

bool Filter::filter_region(std::string_view region, const Rules &rules, std::string &out) const {
    // First pass: region_info.bounding_box (present when any occurrence is; its coordinates as merged)
    // and the occurrences of `data`.
    Box box;
    bool has_box = false;
    std::size_t data_count = 0;
    std::string_view data;
    Reader reader(region);
    Field field;
    while (reader.next(field)) {
        if (field.wire != kLen)
            continue;
        if (field.number == f_.region_region_info) {
            Reader info_reader(field.bytes);
            Field inner;
            while (info_reader.next(inner)) {
                if (inner.number == f_.region_info_bounding_box && inner.wire == kLen) {
                    has_box = true;
                    read_box(inner.bytes, f_, box);
                }
            }
        } else if (field.number == f_.region_data) {
            ++data_count;
            data = field.bytes;
        }
    }
    if (!has_box)
        return false;
    // Every occurrence of `data`, joined: parsing the join equals merging them.
    std::string joined;
    if (data_count > 1) {
        Reader again(region);
        while (again.next(field))
            if (field.number == f_.region_data && field.wire == kLen)
                joined.append(field.bytes);
        data = joined;
    }
    // The region as it is without its data, then the rewritten data.
    const std::size_t start = out.size();
    Reader copy(region);
    while (copy.next(field))
        if (!(field.number == f_.region_data && field.wire == kLen))
            out.append(field.whole);
    const std::size_t data_start = out.size();
    if (!filter_data(data, bounding_box_type_, &box, rules, out)) {
        out.resize(start);
        return false;
    }
    insert_header(out, data_start, f_.region_data);
    return true;
}

bool Filter::filter_data(std::string_view data, std::uint64_t data_type, const Box *parent, const Rules &rules,
                         std::string &out) const {
    bool kept_any = false;
    Reader reader(data);
    Field field;
    // Fields are written in the order read; the message library keeps each repeated field's own order.
    while (reader.next(field)) {
        if (field.number == f_.data_concepts && field.wire == kLen) {
            if (rules.empty())
                continue;
            std::string_view id;
            double score = 0.0;
            Reader concept_reader(field.bytes);
            Field inner;
            while (concept_reader.next(inner)) {
                if (inner.number == f_.concept_id && inner.wire == kLen)
                    id = inner.bytes;
                else if (f_.concept_value.holds(inner))
                    score = f_.concept_value.value(inner);
            }
            auto found = rules.find(id);
            const Rule *rule = found == rules.end() ? nullptr : found->second;
            if (passes(rule, score, data_type, parent)) {
                put_tag(out, f_.data_concepts, kLen);
                put_varint(out, field.bytes.size() + stamp_.size());
                out.append(field.bytes);
                stamp(score, rule->concept_value, out);
                kept_any = true;
            }
        } else if (field.number == f_.data_regions && field.wire == kLen) {
            if (rules.empty())
                continue;
            const std::size_t start = out.size();
            if (filter_region(field.bytes, rules, out)) {
                insert_header(out, start, f_.data_regions);
                kept_any = true;
            }
        } else if (!is_known_data_field(field.number, field.wire)) {
            out.append(field.whole); // unknown to the message: kept as it is
        }
    }
    return kept_any;
}

} // namespace morvane_protocol::utils::auto_annotation_task::prediction_filter
