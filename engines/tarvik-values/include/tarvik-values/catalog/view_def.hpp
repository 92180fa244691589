#pragma once

// A view's definition, stored as one JSON record under "view/" + name in the "meta" tree.

#include "tarvik-values/catalog/table_def.hpp"

namespace tarvik::inline values {

struct ViewDef {
  std::string name;
  std::string sql;
  std::vector<std::string> columns;
  std::vector<std::string> depends;
  GrantMap grants;
  std::string created_at;
  std::vector<TriggerDef> triggers;  // INSTEAD OF triggers that carry out writes to the view
  friend bool operator==(const ViewDef&, const ViewDef&) = default;
  static const JsonRecord<ViewDef>& json_record();
};

std::string encode_view_def(const ViewDef& v);
JsonResult<ViewDef> decode_view_def(std::string_view bytes);

}  // namespace tarvik::values
