#pragma once

// WKB and EWKB: the binary interchange form of geometries, and its upper-case hexadecimal
// text, which is the canonical text of a geometry value (ordering, equality, grouping keys).

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-spatial/geometry.hpp"

namespace tarvik::spatial {

// The outermost geometry of the bytes with its SRID (0 when the EWKB carries none). Counts
// read from the input are held against the input's length before anything is allocated.
SqlResult<Shape> read_wkb(std::string_view bytes);
// The bounding box of a point or polygon read straight from its bytes, the very box
// bounding_box finds over read_wkb's geometry, without building that geometry. None for
// every other kind, a point with a NaN coordinate, a polygon whose first ring is empty, and
// bytes read_wkb would refuse: the caller then decodes the geometry in full.
std::optional<Box> quick_wkb_box(std::string_view bytes);
// Hexadecimal text of either case, then read_wkb.
SqlResult<Shape> parse_hex_ewkb(std::string_view hex);

// Little-endian WKB, with the SRID flag and word when `with_srid`.
void write_wkb(std::string& out, const Geometry& g, bool with_srid, std::int32_t srid);

}  // namespace tarvik::spatial
