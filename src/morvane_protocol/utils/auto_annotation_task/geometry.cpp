// GEOS through its reentrant C API: one context handle per polygon, prepared geometry for the tests.
#include "geometry.hpp"

#include "morvane_protocol/utils/thread_safety.hpp"

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace morvane_protocol::utils::auto_annotation_task::geometry {

namespace {

// A coordinate as the message of an error shows it ("nan", "inf", "-inf" or the number).
std::string number_text(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// Receives the library's error text for one context.
void on_error(const char *message, void *userdata) {
    auto *last = static_cast<std::string *>(userdata);
    *last = message ? message : "";
    while (!last->empty() && (last->back() == '\n' || last->back() == ' '))
        last->pop_back();
}

// What a point list needs to be a polygon that encloses an area: at least three distinct points that do not all
// lie on one line. The library takes some such lists (three points in a row make a polygon without area, which
// meets a box only along its line) and refuses others with texts of its own ("point array must contain 0 or >1
// elements"); both are refused here, saying which it is. Points all within a billionth of the list's extent of
// one line count as on it.
void check_encloses_an_area(const std::vector<Point> &vertices) {
    static const std::string needs = ": a polygon needs at least 3 points that do not all lie on one line";
    std::vector<Point> distinct;
    for (const Point &p : vertices) {
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](const Point &q) { return q.x == p.x && q.y == p.y; }))
            distinct.push_back(p);
    }
    auto points = [](std::size_t n) {
        return std::to_string(n) + (n == 1 ? " point" : " points");
    };
    if (distinct.size() < 3) {
        if (distinct.size() == vertices.size())
            throw GeometryError("polygon has " + points(vertices.size()) + needs);
        throw GeometryError("polygon has " + std::to_string(distinct.size()) +
                            (distinct.size() == 1 ? " distinct point" : " distinct points") + " (of " +
                            std::to_string(vertices.size()) + ")" + needs);
    }
    // In units of the largest coordinate, so that no product overflows; the line runs from the first point to
    // the point farthest from it.
    double scale = 0.0;
    for (const Point &p : distinct)
        scale = std::max({scale, std::fabs(p.x), std::fabs(p.y)});
    const Point origin{distinct[0].x / scale, distinct[0].y / scale};
    Point direction{0.0, 0.0};
    double length_squared = 0.0;
    for (const Point &p : distinct) {
        const Point d{p.x / scale - origin.x, p.y / scale - origin.y};
        if (d.x * d.x + d.y * d.y > length_squared) {
            direction = d;
            length_squared = d.x * d.x + d.y * d.y;
        }
    }
    for (const Point &p : distinct) {
        const double cross = direction.x * (p.y / scale - origin.y) - direction.y * (p.x / scale - origin.x);
        if (std::fabs(cross) > 1e-9 * length_squared)
            return;
    }
    throw GeometryError("polygon points all lie on one line" + needs);
}

} // namespace

struct PreparedPolygon::Impl {
    // The library's context is not safe to share between threads: every use of it, and of what it made, is
    // under the mutex. The envelope below is set before the polygon is shared and only read afterwards.
    mutable Mutex mutex;
    GEOSContextHandle_t ctx MORVANE_GUARDED_BY(mutex) = nullptr;
    GEOSGeometry *polygon MORVANE_GUARDED_BY(mutex) = nullptr;
    const GEOSPreparedGeometry *prepared MORVANE_GUARDED_BY(mutex) = nullptr;
    std::string last_error MORVANE_GUARDED_BY(mutex); // set by the library's error handler, under the mutex
    // The polygon's envelope (every vertex is finite): a box outside it cannot intersect the polygon,
    // which the library would also find first, after building the box.
    bool has_envelope = false;
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    Impl() {
        ctx = GEOS_init_r();
        if (!ctx)
            throw GeometryError("could not create a geometry context");
        GEOSContext_setErrorMessageHandler_r(ctx, &on_error, &last_error);
    }
    ~Impl() {
        if (prepared)
            GEOSPreparedGeom_destroy_r(ctx, prepared);
        if (polygon)
            GEOSGeom_destroy_r(ctx, polygon);
        GEOS_finish_r(ctx);
    }

    [[noreturn]] void fail(const char *what) MORVANE_REQUIRES(mutex) {
        std::string text = last_error.empty() ? std::string(what) : last_error;
        last_error.clear();
        throw GeometryError(text);
    }

    GEOSGeometry *ring(const std::vector<Point> &points) MORVANE_REQUIRES(mutex) {
        GEOSCoordSequence *seq = GEOSCoordSeq_create_r(ctx, static_cast<unsigned>(points.size()), 2);
        if (!seq)
            fail("could not create a coordinate sequence");
        for (unsigned i = 0; i < points.size(); ++i) {
            if (!GEOSCoordSeq_setXY_r(ctx, seq, i, points[i].x, points[i].y)) {
                GEOSCoordSeq_destroy_r(ctx, seq);
                fail("could not set a coordinate");
            }
        }
        // The ring takes the sequence, also when it fails.
        GEOSGeometry *ring = GEOSGeom_createLinearRing_r(ctx, seq);
        if (!ring)
            fail("could not create a linear ring");
        return ring;
    }
};

PreparedPolygon::PreparedPolygon(const std::vector<Point> &vertices) : impl_(std::make_unique<Impl>()) {
    // The library would take such a vertex and then fail on the ring with a text about its closure.
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!std::isfinite(vertices[i].x) || !std::isfinite(vertices[i].y))
            throw GeometryError("polygon point " + std::to_string(i) +
                                " has a coordinate that is not a finite number (col=" +
                                number_text(vertices[i].x) + ", row=" + number_text(vertices[i].y) + ")");
    }
    check_encloses_an_area(vertices);
    std::vector<Point> closed = vertices;
    if (!closed.empty() && (closed.front().x != closed.back().x || closed.front().y != closed.back().y))
        closed.push_back(closed.front());
    if (!closed.empty()) {
        impl_->has_envelope = true;
        impl_->min_x = impl_->max_x = closed.front().x;
        impl_->min_y = impl_->max_y = closed.front().y;
        for (const Point &p : closed) {
            impl_->min_x = std::min(impl_->min_x, p.x);
            impl_->max_x = std::max(impl_->max_x, p.x);
            impl_->min_y = std::min(impl_->min_y, p.y);
            impl_->max_y = std::max(impl_->max_y, p.y);
        }
    }
    MutexLock held(impl_->mutex);
    GEOSGeometry *shell = impl_->ring(closed);
    // The polygon takes the shell, also when it fails.
    impl_->polygon = GEOSGeom_createPolygon_r(impl_->ctx, shell, nullptr, 0);
    if (!impl_->polygon)
        impl_->fail("could not create a polygon");
    impl_->prepared = GEOSPrepare_r(impl_->ctx, impl_->polygon);
    if (!impl_->prepared)
        impl_->fail("could not prepare a polygon");
}

PreparedPolygon::~PreparedPolygon() = default;

bool PreparedPolygon::intersects_box(double min_x, double min_y, double max_x, double max_y) const {
    Impl &impl = *impl_;
    // A box with a coordinate that is not a finite number is no box: it lies outside every polygon.
    if (!std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) || !std::isfinite(max_y))
        return false;
    if (impl.has_envelope) {
        const double box_min_x = std::min(min_x, max_x), box_max_x = std::max(min_x, max_x);
        const double box_min_y = std::min(min_y, max_y), box_max_y = std::max(min_y, max_y);
        if (box_min_x > impl.max_x || box_max_x < impl.min_x || box_min_y > impl.max_y || box_max_y < impl.min_y)
            return false;
    }
    MutexLock lock(impl.mutex);
    // The box as a polygon ring, corners in the order (max_x, min_y), (max_x, max_y), (min_x, max_y),
    // (min_x, min_y); a box with swapped or equal bounds stays the polygon its corners make.
    GEOSGeometry *box = nullptr;
    if (GEOSCoordSequence *seq = GEOSCoordSeq_create_r(impl.ctx, 5, 2)) {
        const double xs[5] = {max_x, max_x, min_x, min_x, max_x};
        const double ys[5] = {min_y, max_y, max_y, min_y, min_y};
        bool ok = true;
        for (unsigned i = 0; i < 5 && ok; ++i)
            ok = GEOSCoordSeq_setXY_r(impl.ctx, seq, i, xs[i], ys[i]) != 0;
        if (!ok) {
            GEOSCoordSeq_destroy_r(impl.ctx, seq);
        } else if (GEOSGeometry *shell = GEOSGeom_createLinearRing_r(impl.ctx, seq)) {
            box = GEOSGeom_createPolygon_r(impl.ctx, shell, nullptr, 0);
        }
    }
    if (!box)
        impl.fail("could not create a box");
    char result = GEOSPreparedIntersects_r(impl.ctx, impl.prepared, box);
    GEOSGeom_destroy_r(impl.ctx, box);
    if (result == 2)
        impl.fail("intersection test failed");
    return result == 1;
}

std::string PreparedPolygon::wkt() const {
    Impl &impl = *impl_;
    MutexLock lock(impl.mutex);
    char *text = GEOSGeomToWKT_r(impl.ctx, impl.polygon);
    if (!text)
        impl.fail("could not write the polygon");
    std::string out = text;
    GEOSFree_r(impl.ctx, text);
    return out;
}

} // namespace morvane_protocol::utils::auto_annotation_task::geometry
