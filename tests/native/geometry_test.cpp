// A concept filter's polygon and its test against a region's box (utils/auto_annotation_task/geometry): the
// shapes that enclose no area are refused with a clear error, the others meet boxes as drawn, touching included.
#include "morvane_protocol/utils/auto_annotation_task/geometry.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace geometry = morvane_protocol::utils::auto_annotation_task::geometry;
using geometry::GeometryError;
using geometry::Point;
using geometry::PreparedPolygon;
using Points = std::vector<Point>;

namespace {

// Both are used in two ways: as polygon coordinates, which must be refused, and as box corners,
// which must never count as a meeting.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The error text of building a polygon of `points`, or "" when it is built.
std::string refusal(const Points &points) {
    // Only GeometryError is caught. Any other exception leaves the test case, and doctest reports
    // it as an error, so a wrong exception type fails loudly instead of passing as a refusal.
    try {
        PreparedPolygon polygon(points);
        return "";
    } catch (const GeometryError &e) {
        return e.what();
    }
}

// A thin wrapper so each table row reads as min_x, min_y, max_x, max_y in the order intersects_box
// takes them.
bool meets(const PreparedPolygon &p, double min_x, double min_y, double max_x, double max_y) {
    return p.intersects_box(min_x, min_y, max_x, max_y);
}

} // namespace

// Each message is checked for two things: its case-specific reason and the shared rule sentence.
// The text must say both what was wrong with this list and what a polygon needs.
TEST_CASE("point lists that enclose no area are refused, saying why") {
    struct Case {
        const char *what;
        Points points;
        const char *says;
    };
    // Distinct counts come after repeats are merged, so three copies of (0.5, 0.5) read "1
    // distinct point (of 3)". The single-point text is singular and ends with a colon. Together
    // with the accepted shapes, these cases bound the line test: a third point 1e-12 off the line
    // is refused, while 1e-6 off is built.
    const Case cases[] = {
        {"no point", {}, "polygon has 0 points"},
        {"one point", {{0.5, 0.5}}, "polygon has 1 point:"},
        {"two points", {{0, 0}, {1, 1}}, "polygon has 2 points"},
        {"one point thrice", {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}}, "1 distinct point (of 3)"},
        {"two points, closed", {{0, 0}, {1, 1}, {0, 0}}, "2 distinct points (of 3)"},
        {"three in a row", {{0, 0}, {0.5, 0.5}, {1, 1}}, "all lie on one line"},
        {"on a line, out of order", {{0.5, 0.5}, {0, 0}, {1, 1}, {0.25, 0.25}}, "all lie on one line"},
        {"on a vertical line", {{0.3, 0}, {0.3, 1}, {0.3, 0.5}}, "all lie on one line"},
        {"a hair off a line", {{0, 0}, {1, 0}, {0.5, 1e-12}}, "all lie on one line"},
        {"on a line of huge numbers", {{1e300, 1e300}, {-1e300, -1e300}, {0, 0}}, "all lie on one line"},
        {"on a line of tiny numbers", {{1e-310, 0}, {2e-310, 0}, {3e-310, 0}}, "all lie on one line"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        const std::string said = refusal(c.points);
        CHECK(said.find(c.says) != std::string::npos);
        CHECK(said.find("a polygon needs at least 3 points that do not all lie on one line") != std::string::npos);
    }
}

// Points are counted from 0, and col is a point's first coordinate, row its second. So {kNan, 1}
// at index 2 reads "point 2 ... (col=nan, row=1)".
TEST_CASE("a coordinate that is not a finite number is refused, naming the point") {
    CHECK(refusal({{0, 0}, {1, 0}, {kNan, 1}}) ==
          "polygon point 2 has a coordinate that is not a finite number (col=nan, row=1)");
    // find(...) == 0 makes this a prefix check. The infinite row of the first point gives index 0.
    CHECK(refusal({{0, kInf}, {1, 0}, {0, 1}}).find("polygon point 0 ") == 0);
    CHECK(refusal({{0, 0}, {1, -kInf}, {0, 1}}).find("row=-inf") != std::string::npos);
    // Checked before the shape: a single NaN point is told as one.
    CHECK(refusal({{kNan, kNan}}).find("not a finite number") != std::string::npos);
}

// Several shapes mirror a refused case: the 1e-6 sliver against the 1e-12 one, and the closed
// triangle against "two points, closed". Orientation, repeats and crossings do not block
// construction.
TEST_CASE("shapes that enclose an area are built, however they are drawn") {
    const Points shapes[] = {
        {{0, 0}, {1, 0}, {0, 1}},                         // the fewest points
        {{0, 0}, {1, 0}, {0, 1}, {0, 0}},                 // closed by the caller
        {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 1}},         // repeated points
        {{0, 0}, {1, 0}, {0.5, 1e-6}},                    // thin, but not on a line
        {{0, 0}, {0, 1}, {1, 1}, {1, 0}},                 // clockwise
        {{0, 0}, {2, 2}, {2, 0}, {0, 2}},                 // self-crossing (a bow tie)
        {{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}}, // self-touching at one vertex
        {{0, 0}, {1e300, 0}, {0, 1e300}},                 // huge
        {{0, 0}, {1e-300, 0}, {0, 1e-300}},               // tiny
    };
    for (const Points &points : shapes) {
        CAPTURE(points.size());
        CHECK(refusal(points) == "");
    }
}

// The triangle's hypotenuse is the line x + y = 1, and its envelope is [0.2, 0.8] in both axes.
// The box corner (0.5, 0.5) sums to 1, so it touches. The corner (0.51, 0.51) sums to 1.02 and
// lies outside.
TEST_CASE("a box meets a polygon when they share a point, touching included") {
    const PreparedPolygon triangle({{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}});
    struct Case {
        const char *what;
        double min_x, min_y, max_x, max_y;
        bool meets;
    };
    // "apart, in the envelope" would pass an envelope-only test, so it checks the exact shape.
    // Swapped bounds are read as the same box. Any NaN or infinite corner gives false, even for a
    // box spanning everything.
    const Case cases[] = {
        {"inside", 0.3, 0.3, 0.35, 0.35, true},
        {"around it", 0, 0, 1, 1, true},
        {"across an edge", 0.1, 0.3, 0.3, 0.4, true},
        {"touching a vertex", 0.8, 0.1, 0.9, 0.2, true},
        {"touching an edge from outside", 0.5, 0.5, 0.9, 0.9, true}, // the hypotenuse passes (0.5, 0.5)
        {"just off the hypotenuse", 0.51, 0.51, 0.9, 0.9, false},
        {"apart, in the envelope", 0.6, 0.6, 0.7, 0.7, false},
        {"apart, outside the envelope", 0.85, 0.85, 0.9, 0.9, false},
        {"left of it", 0, 0.3, 0.1, 0.4, false},
        {"bounds swapped", 0.35, 0.35, 0.3, 0.3, true},
        {"a point inside", 0.3, 0.3, 0.3, 0.3, true},
        {"a point on the boundary", 0.5, 0.2, 0.5, 0.2, true},
        {"a point outside", 0.9, 0.9, 0.9, 0.9, false},
        {"a line across", 0, 0.3, 1, 0.3, true},
        {"a NaN corner", kNan, 0.3, 0.4, 0.4, false},
        {"an infinite corner", 0.3, 0.3, kInf, 0.4, false},
        {"-inf to inf", -kInf, -kInf, kInf, kInf, false},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        CHECK(meets(triangle, c.min_x, c.min_y, c.max_x, c.max_y) == c.meets);
    }
}

TEST_CASE("a self-crossing or self-touching polygon is tested as drawn, without an error") {
    // The edges (0,0)-(2,2) and (2,0)-(0,2) cross at (1,1). The closed region is then the left
    // wing and the right wing, with empty space above and below the crossing.
    const PreparedPolygon bow_tie({{0, 0}, {2, 2}, {2, 0}, {0, 2}});
    CHECK(meets(bow_tie, 0.1, 0.9, 0.2, 1.1));       // in the left wing
    CHECK(meets(bow_tie, 1.8, 0.9, 1.9, 1.1));       // in the right wing
    CHECK_FALSE(meets(bow_tie, 0.9, 1.7, 1.1, 1.8)); // between the wings, above the crossing
    CHECK(meets(bow_tie, 0.9, 0.9, 1.1, 1.1));       // over the crossing
    // A bottom triangle and a top triangle that share only the vertex (1,1). The box left of that
    // waist at y≈1 lies in neither.
    const PreparedPolygon hourglass({{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}});
    CHECK(meets(hourglass, 0.9, 0.1, 1.1, 0.2));
    CHECK(meets(hourglass, 0.9, 1.8, 1.1, 1.9));
    CHECK_FALSE(meets(hourglass, 0.1, 0.9, 0.3, 1.1));
    CHECK(meets(hourglass, 1, 1, 1, 1)); // the vertex both halves touch
}

// Four threads query one const PreparedPolygon at once. Mismatches go into an atomic counter and
// are checked only after every thread has joined.
TEST_CASE("one polygon is tested from many threads at once") {
    const PreparedPolygon square({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The 0.0005 offset and t * 0.001 step keep both box edges off 0 and 1. For
                // example, step 10 gives x = 0.0005 and step 9 gives x + 0.01 = -0.0395.
                const double x = (i % 40) * 0.05 - 0.4995 + t * 0.001; // -0.5 to 1.45, never on an edge
                // The box's y span [0.5, 0.6] lies inside the square, so the answer depends only
                // on whether [x, x + 0.01] overlaps [0, 1].
                const bool expected = x + 0.01 >= 0 && x <= 1;
                if (square.intersects_box(x, 0.5, x + 0.01, 0.6) != expected)
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    CHECK(wrong.load() == 0);
    // rfind with position 0 tests a prefix: the text must start with "POLYGON".
    CHECK(square.wkt().rfind("POLYGON", 0) == 0);
}
