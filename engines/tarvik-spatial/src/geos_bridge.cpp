// Conversions between our geometries and the planar library's.

#include "geos_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial::geos {

namespace {

// Carries geometries into GEOS and back, and turns the library's failures into SqlErrors. to_geos
// builds a library geometry recursively and wraps it in an owning Geom; from_geos copies a library
// geometry into plain vectors. The calls go through the handle from context(), one per thread,
// whose error handler leaves its message in this variable until failure() takes it.
// check_overlay_input stands apart from the conversions and works on coordinates alone.
thread_local std::string t_last_error;

// The library calls this with a printf-style format. Messages longer than 511 characters are cut,
// and a later message replaces an earlier one that was not yet taken.
void on_error(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  t_last_error = buf;
}

void on_notice(const char*, ...) {}

// The member initializer creates the handle before the constructor body runs, so the handlers are
// set on a handle that already exists. The destructor releases it when the thread ends.
struct Context {
  GEOSContextHandle_t h = GEOS_init_r();
  Context() {
    GEOSContext_setErrorHandler_r(h, on_error);
    GEOSContext_setNoticeHandler_r(h, on_notice);
  }
  ~Context() { GEOS_finish_r(h); }
};

// The caller owns the result and must test it for null. ring and build pass it straight to a
// create call, which takes it over, so they never destroy it themselves.
GEOSCoordSequence* sequence(const std::vector<Coord>& cs) {
  auto h = context();
  GEOSCoordSequence* s = GEOSCoordSeq_create_r(h, static_cast<unsigned>(cs.size()), 2);
  if (!s) return nullptr;
  for (unsigned i = 0; i < cs.size(); ++i) GEOSCoordSeq_setXY_r(h, s, i, cs[i].x, cs[i].y);
  return s;
}

SqlResult<GEOSGeometry*> ring(const Ring& r) {
  GEOSCoordSequence* s = sequence(r);
  GEOSGeometry* g = s ? GEOSGeom_createLinearRing_r(context(), s) : nullptr;
  if (!g) return std::unexpected(failure("ring"));
  return g;
}

// Returns a raw pointer that the caller owns. Until to_geos wraps the finished tree, nothing frees
// the parts automatically, which is why the error paths below release them by hand.
SqlResult<GEOSGeometry*> build(const Geometry& g) {
  auto h = context();
  switch (g.kind) {
    case GeometryKind::Point: {
      if (std::isnan(g.coords[0].x)) return GEOSGeom_createEmptyPoint_r(h);
      GEOSGeometry* p = GEOSGeom_createPointFromXY_r(h, g.coords[0].x, g.coords[0].y);
      if (!p) return std::unexpected(failure("point"));
      return p;
    }
    case GeometryKind::LineString: {
      GEOSCoordSequence* s = sequence(g.coords);
      GEOSGeometry* l = s ? GEOSGeom_createLineString_r(h, s) : nullptr;
      if (!l) return std::unexpected(failure("line string"));
      return l;
    }
    case GeometryKind::Polygon: {
      if (g.rings.empty() || g.rings.front().empty()) return GEOSGeom_createEmptyPolygon_r(h);
      GEOSGeometry* shell = TARVIK_TRY(ring(g.rings[0]));
      std::vector<GEOSGeometry*> holes;
      for (std::size_t i = 1; i < g.rings.size(); ++i) {
        if (g.rings[i].empty()) continue;  // cuts nothing out (see the members below)
        auto hole = ring(g.rings[i]);
        // Tested by hand instead of with TARVIK_TRY, since an early return would leak the shell
        // and the holes built so far.
        if (!hole) {
          GEOSGeom_destroy_r(h, shell);
          for (auto* x : holes) GEOSGeom_destroy_r(h, x);
          return std::unexpected(hole.error());
        }
        holes.push_back(*hole);
      }
      // The polygon takes over the shell and the holes but not the array of pointers, which stays
      // with the vector. Destroying them afterwards would free them twice.
      GEOSGeometry* p = GEOSGeom_createPolygon_r(h, shell, holes.data(), static_cast<unsigned>(holes.size()));
      if (!p) return std::unexpected(failure("polygon"));
      return p;
    }
    default: {
      // Empty members hold no point and change no answer, and the library fails inside on
      // some of them (an empty point in a multi point, an empty line or hole), taking the
      // process with it: they are left out.
      std::vector<GEOSGeometry*> parts;
      for (const auto& m : g.members) {
        if (is_empty(m)) continue;
        // Members can be collections themselves, so the filter above applies again at each level
        // of the recursion.
        auto part = build(m);
        if (!part) {
          for (auto* x : parts) GEOSGeom_destroy_r(h, x);
          return std::unexpected(part.error());
        }
        parts.push_back(*part);
      }
      int type = g.kind == GeometryKind::MultiPoint        ? GEOS_MULTIPOINT
                 : g.kind == GeometryKind::MultiLineString ? GEOS_MULTILINESTRING
                 : g.kind == GeometryKind::MultiPolygon    ? GEOS_MULTIPOLYGON
                                                           : GEOS_GEOMETRYCOLLECTION;
      GEOSGeometry* c = GEOSGeom_createCollection_r(h, type, parts.data(), static_cast<unsigned>(parts.size()));
      if (!c) return std::unexpected(failure("collection"));
      return c;
    }
  }
}

// The sequence is only borrowed: it belongs to the geometry it was taken from, and its coordinates
// are copied out.
std::vector<Coord> coords_of(const GEOSCoordSequence* s) {
  auto h = context();
  unsigned n = 0;
  GEOSCoordSeq_getSize_r(h, s, &n);
  std::vector<Coord> out(n);
  for (unsigned i = 0; i < n; ++i) GEOSCoordSeq_getXY_r(h, s, i, &out[i].x, &out[i].y);
  return out;
}

}  // namespace

GEOSContextHandle_t context() {
  // Created on a thread's first call and reused by its later ones.
  thread_local Context c;
  return c.h;
}

SqlError failure(std::string_view what) {
  std::string msg = t_last_error.empty() ? std::string(what) : t_last_error;
  // Cleared so that a later failure without a message of its own falls back to its `what` text, as
  // in "invalid geometry: ring", instead of repeating this one.
  t_last_error.clear();
  return SqlError::make(sqlstate::invalid_parameter_value, "invalid geometry: " + msg);
}

SqlResult<Geom> to_geos(const Geometry& g) {
  GEOSGeometry* p = TARVIK_TRY(build(g));
  return Geom(p);
}

// Reads without taking ownership, so the caller still has to free g. Rings and members fetched
// below belong to g and must not be destroyed separately.
Geometry from_geos(const GEOSGeometry* g) {
  auto h = context();
  int type = GEOSGeomTypeId_r(h, g);
  switch (type) {
    case GEOS_POINT: {
      if (GEOSisEmpty_r(h, g)) return Geometry::empty_point();
      double x = 0, y = 0;
      GEOSGeomGetX_r(h, g, &x);
      GEOSGeomGetY_r(h, g, &y);
      return Geometry::point(x, y);
    }
    case GEOS_LINESTRING:
    case GEOS_LINEARRING: return Geometry::line(coords_of(GEOSGeom_getCoordSeq_r(h, g)));
    case GEOS_POLYGON: {
      if (GEOSisEmpty_r(h, g)) return Geometry::polygon({});
      std::vector<Ring> rings;
      // The exterior goes in first because Geometry takes rings[0] as the shell and the rest as
      // holes.
      rings.push_back(coords_of(GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, g))));
      int n = GEOSGetNumInteriorRings_r(h, g);
      for (int i = 0; i < n; ++i) rings.push_back(coords_of(GEOSGeom_getCoordSeq_r(h, GEOSGetInteriorRingN_r(h, g, i))));
      return Geometry::polygon(std::move(rings));
    }
    default: {
      GeometryKind k = type == GEOS_MULTIPOINT        ? GeometryKind::MultiPoint
                       : type == GEOS_MULTILINESTRING ? GeometryKind::MultiLineString
                       : type == GEOS_MULTIPOLYGON    ? GeometryKind::MultiPolygon
                                                      : GeometryKind::GeometryCollection;
      std::vector<Geometry> members;
      int n = GEOSGetNumGeometries_r(h, g);
      for (int i = 0; i < n; ++i) members.push_back(from_geos(GEOSGetGeometryN_r(h, g, i)));
      return Geometry::multi(k, std::move(members));
    }
  }
}

SqlResult<void> check_overlay_input(std::span<const Geometry> shapes, std::string_view function) {
  bool finite = true;
  std::optional<Box> all;
  for (const auto& g : shapes)
    for_each_coord(g, [&](const Coord& c) {
      if (!std::isfinite(c.x) || !std::isfinite(c.y)) {
        // Returning from the lambda only skips this coordinate and the walk goes on, so the
        // finding is kept in a flag. Skipping also keeps NaN out of std::min and std::max.
        finite = false;
        return;
      }
      if (!all) all = Box{c.x, c.y, c.x, c.y};
      all->min_x = std::min(all->min_x, c.x);
      all->min_y = std::min(all->min_y, c.y);
      all->max_x = std::max(all->max_x, c.x);
      all->max_y = std::max(all->max_y, c.y);
    });
  if (!finite)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value,
                                          std::string(function) + " needs finite coordinates, not Infinity or NaN"));
  // Two finite values can still lie too far apart: -1.5e308 and 1.5e308 differ by 3e308, which
  // overflows to infinity. One box covers all shapes, so small shapes far from each other are
  // refused too. Without any coordinate there is no box and the input passes.
  if (all && (!std::isfinite(all->max_x - all->min_x) || !std::isfinite(all->max_y - all->min_y)))
    return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range,
                                          std::string(function) + " input spans more than a double holds"));
  return {};
}

}  // namespace tarvik::spatial::geos
