#pragma once

// The planar geometry library behind relations, overlay, buffers, hulls and validity. One
// library context per thread; its failures come back as values, never as exceptions.

#include <memory>
#include <span>
#include <string>

#include <geos_c.h>

#include "tarvik-spatial/geometry.hpp"

namespace tarvik::spatial::geos {

GEOSContextHandle_t context();

struct Deleter {
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(context(), g); }
};
using Geom = std::unique_ptr<GEOSGeometry, Deleter>;

SqlResult<Geom> to_geos(const Geometry& g);
Geometry from_geos(const GEOSGeometry* g);

// The library's last message on this thread, as a 22023 error.
SqlError failure(std::string_view what);

// The overlay engine (union, intersection, difference) answers an empty or partial shape, and
// no error, when a coordinate is infinite or NaN or the shapes together span more than a
// double holds: such input is refused before it gets there. `function` names the caller in
// the message.
SqlResult<void> check_overlay_input(std::span<const Geometry> shapes, std::string_view function);

}  // namespace tarvik::spatial::geos
