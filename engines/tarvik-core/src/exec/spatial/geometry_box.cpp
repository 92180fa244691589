/*
 * Forwards box requests to one process-wide reader that is installed at run time; until an
 * install, each request returns an internal error.
 */
#include "tarvik-core/exec/geometry_box.hpp"

namespace tarvik::core {

namespace {

GeometryBoxReader& reader() {
  static GeometryBoxReader r;
  return r;
}

}  // namespace

void install_geometry_box_reader(GeometryBoxReader r) { reader() = std::move(r); }

SqlResult<std::optional<std::array<double, 4>>> geometry_box(const Value& v) {
  if (!reader()) return std::unexpected(SqlError::internal("spatial functions are not installed"));
  return reader()(v);
}

}  // namespace tarvik::core
