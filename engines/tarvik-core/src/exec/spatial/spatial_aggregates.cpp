/*
 * Passes a named aggregate and its values to one process-wide function installed at run time;
 * before that, calls return feature_not_supported.
 */
#include "tarvik-core/exec/spatial_aggregates.hpp"

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Built on first use, so it exists whichever static initialiser asks first.
SpatialAggregate& installed() {
  static SpatialAggregate a;
  return a;
}

}  // namespace

void install_spatial_aggregates(SpatialAggregate aggregate) { installed() = std::move(aggregate); }

SqlResult<Value> spatial_aggregate(std::string_view name, std::span<const Value> values) {
  if (!installed())
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this aggregate function is not supported yet"));
  return installed()(name, values);
}

}  // namespace tarvik::core
