#pragma once

// WKB and EWKB: the binary interchange form of geometries, and its upper-case hexadecimal
// text, which is the canonical text of a geometry value (ordering, equality, grouping keys).

#include <string>
#include <string_view>

#include "tarvik-spatial/geometry.hpp"

namespace tarvik::spatial {

// The outermost geometry of the bytes with its SRID (0 when the EWKB carries none). Counts
// read from the input are held against the input's length before anything is allocated.
SqlResult<Shape> read_wkb(std::string_view bytes);
// Hexadecimal text of either case, then read_wkb.
SqlResult<Shape> parse_hex_ewkb(std::string_view hex);

// Little-endian WKB, with the SRID flag and word when `with_srid`.
void write_wkb(std::string& out, const Geometry& g, bool with_srid, std::int32_t srid);

}  // namespace tarvik::spatial
