/*
 * Maps a view definition to JSON and back: `ViewDef::json_record()` lists the fields, and the
 * encode and decode functions convert a whole definition.
 */
#include "tarvik-values/catalog/view_def.hpp"

namespace tarvik::inline values {

// Only `triggers` may be absent from the input, and it is left out when empty, so a view without
// triggers encodes the same as if the field did not exist.
const JsonRecord<ViewDef>& ViewDef::json_record() {
  static const JsonRecord<ViewDef> r("struct ViewDef",
                                     {
                                         field("name", &ViewDef::name),
                                         field("sql", &ViewDef::sql),
                                         field("columns", &ViewDef::columns),
                                         field("depends", &ViewDef::depends),
                                         field("grants", &ViewDef::grants),
                                         field("created_at", &ViewDef::created_at),
                                         field("triggers", &ViewDef::triggers).when_absent(Absent::fill_default).omit_empty(),
                                     });
  return r;
}

std::string encode_view_def(const ViewDef& v) { return encode_json(v); }
JsonResult<ViewDef> decode_view_def(std::string_view bytes) { return decode_json<ViewDef>(bytes); }

}  // namespace tarvik::values
