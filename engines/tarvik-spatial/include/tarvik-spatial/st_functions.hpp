#pragma once

// The ST_ functions and the spatial operators of SQL expressions.
//
// The compiler asks `lookup_st_function` for a folded name and keeps the code in the call's
// variant byte; the evaluator hands the code and the argument values to `eval_st_function`.
// A NULL argument makes every function NULL before anything is read. The codes are internal
// and never stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tarvik-spatial/geometry.hpp"

namespace tarvik::spatial {

enum class StFunction : std::uint8_t {
  // constructors and conversions
  GeomFromText, GeogFromText, GeomFromGeoJson, Point, MakeEnvelope, MakeLine, MakePolygon, SetSrid,
  Transform, Srid, AsText, AsEwkt, AsGeoJson, AsHexEwkb,
  // accessors
  X, Y, XMin, XMax, YMin, YMax, StGeometryType, GeometryType, NPoints, NumGeometries, GeometryN,
  PointN, StartPoint, EndPoint, IsEmpty, IsValid, IsClosed, Dimension,
  // measurement and relations
  Area, Length, Perimeter, Distance, DWithin, DistanceSphere, Intersects, Disjoint, Contains, Within,
  Covers, CoveredBy, Touches, Crosses, Overlaps, Equals, Relate,
  // processing and overlay
  Centroid, PointOnSurface, Envelope, Expand, Buffer, ConvexHull, Simplify, Intersection, Union,
  Difference, SymDifference, ClosestPoint, Reverse, Collect, MakeValid,
};

struct StEntry {
  StFunction code;
  int min_args, max_args;
};

std::optional<StEntry> lookup_st_function(std::string_view folded_name);
SqlResult<Value> eval_st_function(StFunction f, std::span<const Value> args);

// a && b: both bounding boxes exist and meet, edges included. No SRID check.
SqlResult<bool> bbox_overlaps(const Value& a, const Value& b);
// a <-> b with a geometry on either side: exactly st_distance(a, b).
SqlResult<Value> geometry_distance(const Value& a, const Value& b);

// The spatial aggregates over the values of one group, in input order. NULLs are skipped;
// every other value is read as a geometry and its error ends the aggregate.
//   st_union:   NULL for no value; one SRID for all; polygons merged in one union, any other
//               mixture in one union too (a point given twice is kept once, a point on a line
//               is part of it); the two-argument function answers through it as well
//   st_collect: NULL for no value; the values collected, with the first one's SRID
//   st_extent:  the text BOX(xmin ymin,xmax ymax) of the values that have a box, else NULL
SqlResult<Value> union_aggregate(std::span<const Value> values);
SqlResult<Value> collect_aggregate(std::span<const Value> values);
SqlResult<Value> extent_aggregate(std::span<const Value> values);

// Installs the geometry readers, writers, casts and functions into the SQL values and
// expressions. Called once at start-up, before any statement runs.
void install_spatial_services();

}  // namespace tarvik::spatial
