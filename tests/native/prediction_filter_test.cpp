// The filtering of serialized predictions by score range, data type and polygon
// (utils/auto_annotation_task/prediction_filter): the range's edges, and what a filtered message keeps.
#include "morvane_protocol/utils/auto_annotation_task/prediction_filter.hpp"

#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pf = morvane_protocol::utils::auto_annotation_task::prediction_filter;
namespace geometry = morvane_protocol::utils::auto_annotation_task::geometry;
namespace wire = morvane_protocol::utils::wire;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The data types are distinct bits, so one rule can name both, as kTag | kBox does in the
// malformed-bytes test.
constexpr std::uint64_t kTag = 1, kBox = 2;

// The field numbers of the messages as the platform declares them.
pf::FieldNumbers numbers() {
    pf::FieldNumbers f{};
    f.data_concepts = 5;
    f.data_regions = 7;
    f.concept_id = 1;
    // A numeric field is given as its number and the wire type it is written under; the scores,
    // box edges and struct numbers are doubles written as fixed64.
    f.concept_value = {3, wire::kFixed64};
    f.concept_metadata = 5;
    f.region_region_info = 2;
    f.region_data = 3;
    f.region_info_bounding_box = 1;
    f.box_top_row = {1, wire::kFixed64};
    f.box_left_col = {2, wire::kFixed64};
    f.box_bottom_row = {3, wire::kFixed64};
    f.box_right_col = {4, wire::kFixed64};
    f.struct_fields = 1;
    f.value_number_value = {2, wire::kFixed64};
    // Data: image, video, audio, text, concepts, metadata, regions, frames, parts (messages), string_value,
    // int_value, float_value, bytes_value, bool_value.
    for (std::uint32_t n = 1; n <= 10; ++n)
        f.data_fields.add(n, 1 << wire::kLen);
    // data_fields maps each field number of a Data to a mask of the wire types under which it is
    // known; the filter keeps a field under any other wire type as unknown and drops the known
    // ones it does not keep.
    f.data_fields.add(11, 1 << wire::kVarint);
    f.data_fields.add(12, 1 << wire::kFixed64);
    f.data_fields.add(13, 1 << wire::kLen);
    f.data_fields.add(14, 1 << wire::kVarint);
    return f;
}

// Built once, so every helper below writes and reads with the same numbers.
const pf::FieldNumbers N = numbers();

std::string len(std::uint32_t number, const std::string &payload) {
    std::string out;
    wire::put_len(out, number, payload);
    return out;
}

// Writes the value under the number and wire type the field declares.
std::string real(const wire::RealField &field, double value) {
    std::string out;
    wire::put_real(out, field, value);
    return out;
}

// Without a score no value field is written at all.
std::string concept_bytes(const std::string &id, std::optional<double> score) {
    return len(N.concept_id, id) + (score ? real(N.concept_value, *score) : std::string());
}

std::string concept_field(const std::string &id, std::optional<double> score) {
    return len(N.data_concepts, concept_bytes(id, score));
}

// The edges go out of field-number order (left is field 2, top field 1), so the filter cannot rely
// on the order of the box's fields.
std::string box(double left, double top, double right, double bottom) {
    return real(N.box_left_col, left) + real(N.box_top_row, top) + real(N.box_right_col, right) +
           real(N.box_bottom_row, bottom);
}

// The id goes in field 1; without box bytes the region gets no region info at all, not an empty
// box.
std::string region_field(const std::string &id, const std::optional<std::string> &box_bytes,
                         const std::string &data) {
    std::string region = len(1, id);
    if (box_bytes)
        region += len(N.region_region_info, len(N.region_info_bounding_box, *box_bytes));
    region += len(N.region_data, data);
    return len(N.data_regions, region);
}

// A kept concept as the message library would read it: its id, its last value, and its "prediction_score".
struct Read {
    std::string id;
    double value = 0;
    std::optional<double> prediction_score;
};

// A later value field overwrites an earlier one, so value is the last one written; the metadata is
// read as a struct whose entries each hold a key in field 1 and a value in field 2.
Read read_concept(std::string_view bytes) {
    Read r;
    wire::Reader reader(bytes);
    wire::Field f;
    while (reader.next(f)) {
        if (f.number == N.concept_id && f.wire == wire::kLen)
            r.id = std::string(f.bytes);
        else if (N.concept_value.holds(f))
            r.value = N.concept_value.value(f);
        else if (f.number == N.concept_metadata && f.wire == wire::kLen) {
            wire::Reader fields(f.bytes);
            wire::Field entry;
            while (fields.next(entry)) {
                // Every entry of the metadata must be one of the struct's fields.
                REQUIRE(entry.number == N.struct_fields);
                wire::Reader kv(entry.bytes);
                wire::Field e;
                std::string key;
                std::optional<double> number;
                while (kv.next(e)) {
                    if (e.number == 1)
                        key = std::string(e.bytes);
                    else if (e.number == 2) {
                        wire::Reader value(e.bytes);
                        wire::Field v;
                        while (value.next(v))
                            if (N.value_number_value.holds(v))
                                number = N.value_number_value.value(v);
                    }
                }
                // Only this key is kept; if its value holds no number, prediction_score stays
                // empty.
                if (key == "prediction_score")
                    r.prediction_score = number;
            }
        }
    }
    return r;
}

// The fields of a filtered Data: its concepts read, its regions' bytes, everything else as written.
struct Filtered {
    bool kept = false;
    std::vector<Read> concepts;
    std::vector<std::string> regions;
    std::vector<std::string> others;
};

Filtered filter(const std::string &data, const pf::Rules &rules, std::uint64_t type = kTag) {
    // The engine is given kBox as the type that concepts inside a region are judged by: in the
    // region test the box-only rule keeps its car there, while the tag-only rule drops its cat.
    const pf::Filter engine(N, kBox);
    std::vector<char> exact(data.begin(), data.end()); // so that a read past the end is seen
    std::string out;
    Filtered result;
    // kept is what filter_data returns; out receives the filtered message even when nothing is
    // kept.
    result.kept = engine.filter_data(std::string_view(exact.data(), exact.size()), type, nullptr, rules, out);
    wire::Reader reader(out);
    wire::Field f;
    while (reader.next(f)) {
        if (f.number == N.data_concepts && f.wire == wire::kLen)
            result.concepts.push_back(read_concept(f.bytes));
        else if (f.number == N.data_regions && f.wire == wire::kLen)
            result.regions.emplace_back(f.bytes);
        else
            result.others.emplace_back(f.whole);
    }
    return result;
}

pf::Threshold range(double lower, double upper, bool lower_inclusive, bool upper_inclusive) {
    return pf::Threshold{lower, upper, lower_inclusive, upper_inclusive};
}

} // namespace

TEST_CASE("a score equal to a bound is in the range exactly when that bound is inclusive") {
    struct Case {
        pf::Threshold t;
        double score;
        bool in;
    };
    // The neighbouring doubles check that the bounds are compared with no slack in either
    // direction.
    const double below_half = std::nextafter(0.5, 0.0), above_one = std::nextafter(1.0, 2.0);
    const Case cases[] = {
        {range(0.5, 1.0, true, true), 0.5, true},
        {range(0.5, 1.0, true, true), 1.0, true},
        {range(0.5, 1.0, false, true), 0.5, false},
        {range(0.5, 1.0, true, false), 1.0, false},
        {range(0.5, 1.0, false, false), 0.75, true},
        {range(0.5, 1.0, true, true), below_half, false},
        {range(0.5, 1.0, true, true), above_one, false},
        {range(0.5, 1.0, false, false), std::nextafter(0.5, 1.0), true},
        {range(0.5, 0.5, true, true), 0.5, true},
        {range(0.5, 0.5, true, false), 0.5, false},
        {range(0.0, 1.0, true, true), kNan, false}, // a score that is no number is in no range
        {range(0.0, 1.0, false, false), kNan, false},
        {range(kNan, 1.0, true, true), 0.5, false}, // nor is any score in a range with a bound that is none
        {range(0.0, kNan, true, true), 0.5, false},
        {range(1.0, 0.0, true, true), 0.5, false}, // an inverted range holds nothing
        {range(1.0, 0.0, true, true), 1.0, false},
        {range(1.0, 0.0, true, true), 0.0, false},
        {range(-kInf, kInf, false, false), 1e308, true},
        {range(-kInf, kInf, false, false), kInf, false},
        {range(-kInf, kInf, true, true), -kInf, true},
        {range(0.0, 1.0, true, true), -0.0, true}, // minus zero equals zero
    };
    for (const Case &c : cases) {
        CAPTURE(c.t.lower);
        CAPTURE(c.t.upper);
        CAPTURE(c.t.lower_inclusive);
        CAPTURE(c.t.upper_inclusive);
        CAPTURE(c.score);
        CHECK(pf::in_range(c.score, c.t) == c.in);
    }
}

// admits_no_score must agree with in_range: a range it calls empty rejects every probe, and any
// other range accepts at least one.
TEST_CASE("a range said to admit no score admits none, and one said to admit some admits one") {
    const double one_up = std::nextafter(1.0, 2.0), max = std::numeric_limits<double>::max();
    struct Case {
        pf::Threshold t;
        bool none;
    };
    // No double lies strictly between 1 and the next one up, nor above the largest finite double
    // and below infinity, so those open ranges are empty; -0.0 and 0.0 compare equal.
    const Case cases[] = {
        {range(0.0, 1.0, true, true), false},     {range(0.0, 1.0, false, false), false},
        {range(1.0, 1.0, true, true), false},     {range(1.0, 1.0, true, false), true},
        {range(1.0, 1.0, false, true), true},     {range(1.0, 1.0, false, false), true},
        {range(1.0, one_up, false, false), true}, {range(1.0, one_up, true, false), false},
        {range(1.0, one_up, false, true), false}, {range(2.0, 1.0, true, true), true},
        {range(kNan, 1.0, true, true), true},     {range(0.0, kNan, true, true), true},
        {range(kNan, kNan, true, true), true},    {range(-kInf, kInf, false, false), false},
        {range(max, kInf, false, false), true},   {range(max, kInf, true, false), false},
        {range(-kInf, -kInf, true, true), false}, {range(0.0, -0.0, false, false), true},
        {range(-0.0, 0.0, true, true), false},
    };
    for (const Case &c : cases) {
        CAPTURE(c.t.lower);
        CAPTURE(c.t.upper);
        CAPTURE(c.t.lower_inclusive);
        CAPTURE(c.t.upper_inclusive);
        CHECK(pf::admits_no_score(c.t) == c.none);
        // Against the range itself: the bounds, their neighbours towards each other, the middle.
        const double lo = c.t.lower, hi = c.t.upper;
        // Halving before adding keeps the middle finite when both bounds are large; with -inf and
        // inf the middle is NaN, but the neighbour of -inf towards inf is the lowest finite
        // double, which is in the range.
        const double probes[] = {lo, hi, std::nextafter(lo, hi), std::nextafter(hi, lo), lo / 2 + hi / 2, kNan};
        bool any = false;
        for (double p : probes)
            any = any || pf::in_range(p, c.t);
        CHECK(any == !c.none);
    }
}

TEST_CASE("concepts are kept by rule, type and range, stamped with their score and the rule's value") {
    // The members are the data type the rule applies to, the score range, an optional polygon
    // (none here) and the value written into each concept it keeps.
    pf::Rule cat{kTag, range(0.5, 1.0, true, false), nullptr, 42.0};
    pf::Rule boxes_only{kBox, range(0.0, 1.0, true, true), nullptr, 7.0};
    pf::Rule inverted{kTag, range(0.9, 0.1, true, true), nullptr, 1.0};
    const pf::Rules rules{{"cat", &cat}, {"car", &boxes_only}, {"odd", &inverted}};
    std::string unknown_varint;
    wire::put_tag(unknown_varint, 99, wire::kVarint);
    wire::put_varint(unknown_varint, 5);
    std::string misdeclared; // field 10 is a text: as a varint it is unknown to the message
    wire::put_tag(misdeclared, 10, wire::kVarint);
    wire::put_varint(misdeclared, 1);
    const std::string data = concept_field("cat", 0.5) + unknown_varint + concept_field("cat", 1.0) +
                             concept_field("cat", std::nextafter(0.5, 0.0)) + concept_field("cat", kNan) +
                             concept_field("cat", std::nullopt) + concept_field("dog", 0.9) +
                             concept_field("car", 0.9) + concept_field("odd", 0.5) + len(10, "a text") +
                             misdeclared + len(4, "a text message") + concept_field("cat", 0.99);
    // Of the cats only 0.5 and 0.99 fall in [0.5, 1): 1.0, the double below 0.5, NaN and a missing
    // score fail. The dog has no rule, the box-only car does not apply to the tag type, and the
    // inverted range holds nothing, which leaves 2 concepts.
    const Filtered f = filter(data, rules);
    CHECK(f.kept);
    REQUIRE(f.concepts.size() == 2);
    CHECK(f.concepts[0].id == "cat");
    // The kept concept's value becomes the rule's 42, and its own score 0.5 moves into the
    // metadata.
    CHECK(f.concepts[0].value == 42.0);
    CHECK(f.concepts[0].prediction_score == 0.5);
    CHECK(f.concepts[1].prediction_score == 0.99);
    CHECK(f.others == std::vector<std::string>{unknown_varint, misdeclared}); // unknown fields stay, known go
    // The last value of a concept is its score.
    CHECK(filter(len(N.data_concepts, concept_bytes("cat", 0.1) + real(N.concept_value, 0.6)), rules)
              .concepts.size() == 1);
    // Without rules nothing is kept, and unknown fields still are.
    const Filtered none = filter(data, pf::Rules{});
    // With no rules, filter_data reports nothing kept.
    CHECK_FALSE(none.kept);
    CHECK(none.concepts.empty());
    CHECK(none.others.size() == 2);
}

TEST_CASE("regions are kept when they have a box that meets the polygon and data that keeps something") {
    // The square spans 0.2 to 0.6 on both axes.
    const geometry::PreparedPolygon square({{0.2, 0.2}, {0.6, 0.2}, {0.6, 0.6}, {0.2, 0.6}});
    pf::Rule in_square{kBox, range(0.5, 1.0, true, true), &square, 3.0};
    pf::Rule tag_only{kTag, range(0.0, 1.0, true, true), nullptr, 1.0};
    const pf::Rules rules{{"car", &in_square}, {"cat", &tag_only}};
    const std::string car = concept_field("car", 0.8);
    // The first call clears any count left from earlier tests, since taking the count resets it,
    // as the two checks after the filter show.
    pf::take_non_finite_boxes();
    // The regions expected to be kept are inside, and touching, whose corner meets the square's
    // corner at (0.6, 0.6). Apart lies outside, no box has nothing to test, low scores 0.1 below
    // 0.5, not a box has a NaN edge and adds the one non-finite box, and cat only keeps no concept
    // once its cat is dropped.
    const Filtered f = filter(
        region_field("inside", box(0.3, 0.3, 0.4, 0.4), car) +
            region_field("touching", box(0.6, 0.6, 0.9, 0.9), car + concept_field("cat", 0.9)) +
            region_field("apart", box(0.7, 0.7, 0.9, 0.9), car) + region_field("no box", std::nullopt, car) +
            region_field("low", box(0.3, 0.3, 0.4, 0.4), concept_field("car", 0.1)) +
            region_field("not a box", box(0.3, kNan, 0.4, 0.4), car) +
            region_field("cat only", box(0.3, 0.3, 0.4, 0.4), concept_field("cat", 0.9)),
        rules);
    CHECK(f.kept);
    CHECK(pf::take_non_finite_boxes() == 1);
    CHECK(pf::take_non_finite_boxes() == 0);
    REQUIRE(f.regions.size() == 2);
    std::vector<std::string> ids;
    for (const std::string &region : f.regions) {
        wire::Reader reader(region);
        wire::Field field;
        std::vector<Read> concepts;
        while (reader.next(field)) {
            if (field.number == 1)
                ids.emplace_back(field.bytes);
            if (field.number == N.region_data) {
                wire::Reader data(field.bytes);
                wire::Field c;
                while (data.next(c))
                    concepts.push_back(read_concept(c.bytes));
            }
        }
        REQUIRE(concepts.size() == 1); // the cat (tags only) is dropped inside a region
        CHECK(concepts[0].id == "car");
        // The value 3 is the rule's, and the score 0.8 is the concept's own.
        CHECK(concepts[0].value == 3.0);
        CHECK(concepts[0].prediction_score == 0.8);
    }
    CHECK(ids == std::vector<std::string>{"inside", "touching"});
    // At the top level a rule with a polygon keeps nothing: there is no region to test.
    CHECK_FALSE(filter(car, rules, kBox).kept);
}

TEST_CASE("a region's data given in several occurrences is filtered as one, as when parsed") {
    pf::Rule car{kBox, range(0.5, 1.0, true, true), nullptr, 3.0};
    const pf::Rules rules{{"car", &car}};
    // Two data fields with a box between them: the output merges them into one data field holding
    // both cars, 0.9 and 0.7, both inside [0.5, 1].
    const std::string region = len(1, "r") + len(N.region_data, concept_field("car", 0.9)) +
                               len(N.region_region_info, len(N.region_info_bounding_box, box(0, 0, 1, 1))) +
                               len(N.region_data, concept_field("car", 0.7));
    const Filtered f = filter(len(N.data_regions, region), rules);
    REQUIRE(f.regions.size() == 1);
    wire::Reader reader(f.regions[0]);
    wire::Field field;
    int data_fields = 0, concepts = 0;
    while (reader.next(field)) {
        if (field.number != N.region_data)
            continue;
        ++data_fields;
        wire::Reader data(field.bytes);
        wire::Field c;
        while (data.next(c))
            ++concepts;
    }
    CHECK(data_fields == 1);
    CHECK(concepts == 2);
}

TEST_CASE("malformed predictions are refused with no read past their end") {
    // A rule of both types keeps the cat at the top level and inside the region, so every layer of
    // the input is read.
    pf::Rule cat{kTag | kBox, range(0.0, 1.0, true, true), nullptr, 1.0};
    const pf::Rules rules{{"cat", &cat}};
    const std::string whole =
        concept_field("cat", 0.5) + region_field("r", box(0, 0, 1, 1), concept_field("cat", 0.5));
    REQUIRE(filter(whole, rules).kept);
    for (std::size_t n = 1; n < whole.size(); ++n) {
        CAPTURE(n);
        // This prefix is exactly the first concept, a well-formed message; every other prefix from
        // 1 byte up must throw.
        if (n == concept_field("cat", 0.5).size())
            continue; // a whole concept: a message of its own
        CHECK_THROWS_AS(filter(whole.substr(0, n), rules), wire::Error);
    }
}
