#pragma once

// The bounding box of a value read as a geometry, as the spatial index and the spatial filter
// facts need it. The spatial engine installs the reader at start-up; until then it fails.

#include <array>
#include <functional>
#include <optional>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

// min x, min y, max x, max y; none when the geometry has no coordinate (an empty point has
// one, of NaN). A value that is not a geometry gives the reader's error.
using GeometryBoxReader = std::function<SqlResult<std::optional<std::array<double, 4>>>(const Value&)>;
void install_geometry_box_reader(GeometryBoxReader reader);
SqlResult<std::optional<std::array<double, 4>>> geometry_box(const Value& v);

}  // namespace tarvik::core
