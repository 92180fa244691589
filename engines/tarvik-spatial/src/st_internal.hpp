#pragma once

// What the ST_ function families share: argument coercions and the per-family evaluators.

#include <span>

#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-spatial/text_forms.hpp"

namespace tarvik::spatial::st {

using Args = std::span<const Value>;

SqlResult<std::int64_t> arg_integer(const Value& v);
SqlResult<std::int32_t> arg_srid(const Value& v);  // the low 32 bits, signed
SqlResult<double> arg_number(const Value& v);

SqlResult<Value> constructor_or_accessor(StFunction f, Args a);
SqlResult<Value> measure_or_relate(StFunction f, Args a);
SqlResult<Value> process(StFunction f, Args a);

// Planar minimum distance; the geodesic one for geography values.
SqlResult<double> shape_distance(const Shape& a, const Shape& b);

Geometry collect_geometries(std::vector<Geometry> gs);

}  // namespace tarvik::spatial::st
