#pragma once

// st_union, st_collect and st_extent as aggregates. The geometry code lives in the spatial
// engine, which installs them at start-up beside the ST_ functions; until then a query that
// uses one is refused as an aggregate this engine does not serve.

#include <functional>
#include <span>
#include <string_view>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

// Called with the aggregate's folded name and one group's values in input order (NULLs
// included: the aggregate skips them itself).
using SpatialAggregate = std::function<SqlResult<Value>(std::string_view, std::span<const Value>)>;
void install_spatial_aggregates(SpatialAggregate aggregate);
SqlResult<Value> spatial_aggregate(std::string_view name, std::span<const Value> values);

}  // namespace tarvik::core
