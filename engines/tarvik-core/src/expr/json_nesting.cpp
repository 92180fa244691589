/*
 * Refuses a JSON value that has no room left for one more enclosing array or object, using a depth
 * walk that stops at the first branch nested too deep.
 */
#include "tarvik-core/expr/json_nesting.hpp"

#include <string>

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

bool json_nested_deeper_than(const JsonValue& j, int levels) {
  if (j.is_array()) {
    if (levels == 0) return true;
    for (const JsonValue& e : j.as_array())
      if (json_nested_deeper_than(e, levels - 1)) return true;
  } else if (j.is_object()) {
    // Scalars use no level and empty containers use one: with levels 0, 5 passes and {} does not.
    if (levels == 0) return true;
    for (const auto& m : j.as_object().members())
      if (json_nested_deeper_than(m.value, levels - 1)) return true;
  }
  return false;
}

SqlResult<void> check_json_wrappable(const Value& v) {
  if (v.kind() != Value::Kind::Json || !json_nested_deeper_than(v.as_json(), kMaxJsonNesting - 1)) return {};
  return std::unexpected(SqlError::make(sqlstate::statement_too_complex,
                                        "a json value may nest at most " + std::to_string(kMaxJsonNesting) +
                                            " levels of arrays and objects"));
}

}  // namespace tarvik::core
