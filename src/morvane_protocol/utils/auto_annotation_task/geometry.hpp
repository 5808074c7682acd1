// Planar geometry of concept filters: a polygon prepared once for repeated intersection tests
// against axis-aligned boxes. Pure C++ over GEOS's reentrant C API; no interpreter involved.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::utils::auto_annotation_task::geometry {

// An error reported by the geometry library (for example a point list it refuses as a ring).
// It reaches the interpreter as ValueError (glue/errors.hpp translates std::invalid_argument so).
class GeometryError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct Point {
    double x;
    double y;
};

// A polygon without holes whose outer ring runs through `vertices` in order and closes back to the
// first vertex. Every instance owns its own GEOS context handle, and every call into the library
// happens under the instance's mutex, so an instance may be used from any thread; the library's
// non-reentrant global context is never touched.
class PreparedPolygon {
public:
    // Throws GeometryError when a vertex has a coordinate that is not a finite number, when the vertices
    // enclose no area (fewer than three distinct points, or all on one line), and when the library refuses the
    // ring or the polygon.
    explicit PreparedPolygon(const std::vector<Point> &vertices);
    ~PreparedPolygon();
    PreparedPolygon(const PreparedPolygon &) = delete;
    PreparedPolygon &operator=(const PreparedPolygon &) = delete;

    // True when the polygon and the box [min_x, max_x] x [min_y, max_y] share at least one point
    // (touching boundaries count). A box with a coordinate that is not a finite number shares no point
    // with any polygon. Throws GeometryError when the library fails.
    bool intersects_box(double min_x, double min_y, double max_x, double max_y) const;

    // Well-known text of the polygon, for display.
    std::string wkt() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace morvane_protocol::utils::auto_annotation_task::geometry
