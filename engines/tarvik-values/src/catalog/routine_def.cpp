/*
 * Converts stored routines to and from JSON and compares their return types. Most fields go
 * through the JsonRecord lists at the end, while RoutineReturn has its own codec because the
 * members it carries depend on its kind. Its reader accepts an object with a kind key or an array
 * that starts with the kind; its writer emits only the object. Helpers in the unnamed namespace
 * turn already parsed values into types and columns, and report errors through the reader.
 */
#include "tarvik-values/catalog/routine_def.hpp"

#include "tarvik-base/try.hpp"

namespace tarvik::inline values {

namespace {

// Positions are the numeric values of RoutineReturn::Kind: read casts an index to the enum and
// write casts back, so a new kind needs its name at the matching place.
constexpr std::array<std::string_view, 5> kReturnKinds = {"void", "scalar", "set_of", "table", "trigger"};

// enum_from_json yields a position in the names table, which is cast to DataType, so that table
// has to follow the enum's order.
JsonResult<DataType> type_from_json(const JsonReader& r, const JsonValue& v) {
  return static_cast<DataType>(TARVIK_TRY(enum_from_json(r, v, JsonEnum<DataType>::names)));
}

// Accepts an array of [name, type] pairs and stops at the first bad entry. An empty array gives an
// empty list, and an entry ["id"] fails with invalid length 1.
JsonResult<std::vector<std::pair<std::string, DataType>>> columns_from_json(const JsonReader& r, const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(r.error("invalid type: " + describe_json(v) + ", expected a sequence"));
  std::vector<std::pair<std::string, DataType>> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_array()) return std::unexpected(r.error("invalid type: " + describe_json(e) + ", expected a tuple of size 2"));
    const auto& pair = e.as_array();
    if (pair.size() != 2)
      return std::unexpected(r.error("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2"));
    if (!pair[0].is_string())
      return std::unexpected(r.error("invalid type: " + describe_json(pair[0]) + ", expected a string"));
    DataType t = TARVIK_TRY(type_from_json(r, pair[1]));
    out.emplace_back(pair[0].as_string(), t);
  }
  return out;
}

}  // namespace

// Only members that matter for the kind are compared, so two void returns are equal even if their
// ty differs.
bool RoutineReturn::operator==(const RoutineReturn& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Scalar:
    case Kind::SetOf: return ty == o.ty;
    case Kind::Table: return columns == o.columns && set == o.set;
    default: return true;
  }
}

}  // namespace tarvik::values

namespace tarvik::json {

JsonResult<void> JsonCodec<RoutineReturn>::read(JsonReader& r, RoutineReturn& v) {
  int c = r.peek();
  // Clears what v held before, so members the new kind does not use keep their defaults.
  v = RoutineReturn{};
  if (c == '{') {
    // The whole object is buffered first because kind may come after the members it governs, as in
    // {"set":true,"columns":[],"kind":"table"}.
    std::vector<JsonMember> members = TARVIK_TRY(read_buffered_object(r));
    v.kind = static_cast<RoutineReturn::Kind>(TARVIK_TRY(buffered_kind(r, members, kReturnKinds)));
    if (v.kind == RoutineReturn::Kind::Scalar || v.kind == RoutineReturn::Kind::SetOf) {
      const JsonValue* ty = TARVIK_TRY(buffered_member(r, members, "ty", true));
      v.ty = TARVIK_TRY(type_from_json(r, *ty));
    } else if (v.kind == RoutineReturn::Kind::Table) {
      const JsonValue* cols = TARVIK_TRY(buffered_member(r, members, "columns", true));
      const JsonValue* set = TARVIK_TRY(buffered_member(r, members, "set", true));
      v.columns = TARVIK_TRY(columns_from_json(r, *cols));
      if (!set->is_bool()) return std::unexpected(r.error("invalid type: " + describe_json(*set) + ", expected a boolean"));
      v.set = set->as_bool();
    }
    return {};
  }
  if (c == '[') {
    // The array form is positional: the kind, then its members in order, such as ["table",
    // columns, set].
    JsonValue arr = TARVIK_TRY(r.read_value());
    const auto& a = arr.as_array();
    if (a.empty()) return std::unexpected(r.error("missing field `kind`"));
    if (!a[0].is_string())
      return std::unexpected(r.error("invalid type: " + describe_json(a[0]) + ", expected variant identifier"));
    // The table size, 5, marks no match: "table" gives 3, and an unknown name leaves 5.
    std::size_t k = kReturnKinds.size();
    for (std::size_t i = 0; i < kReturnKinds.size(); ++i)
      if (kReturnKinds[i] == a[0].as_string()) k = i;
    if (k == kReturnKinds.size()) return std::unexpected(r.error(unknown_variant_message(a[0].as_string(), kReturnKinds)));
    v.kind = static_cast<RoutineReturn::Kind>(k);
    std::size_t want = 0;
    std::string length_text;
    switch (v.kind) {
      case RoutineReturn::Kind::Scalar: want = 1, length_text = "struct variant RoutineReturn::Scalar with 1 element"; break;
      case RoutineReturn::Kind::SetOf: want = 1, length_text = "struct variant RoutineReturn::SetOf with 1 element"; break;
      case RoutineReturn::Kind::Table: want = 2, length_text = "struct variant RoutineReturn::Table with 2 elements"; break;
      default: break;
    }
    // The kind is not counted, and a is not empty here, so the subtraction cannot wrap. ["table",
    // []] has 1 where 2 are wanted and fails as invalid length 1, while ["void", 1] has 1 against
    // 0 and fails as trailing characters. Passing both tests makes the a[1] and a[2] accesses
    // below valid.
    std::size_t have = a.size() - 1;
    if (have < want) return std::unexpected(r.error("invalid length " + std::to_string(have) + ", expected " + length_text));
    if (have > want) return std::unexpected(r.error("trailing characters"));
    if (want == 1) v.ty = TARVIK_TRY(type_from_json(r, a[1]));
    if (v.kind == RoutineReturn::Kind::Table) {
      v.columns = TARVIK_TRY(columns_from_json(r, a[1]));
      if (!a[2].is_bool()) return std::unexpected(r.error("invalid type: " + describe_json(a[2]) + ", expected a boolean"));
      v.set = a[2].as_bool();
    }
    return {};
  }
  // peek() gives -1 at the end of input, which gets its own message; any other start, such as a
  // string, is a type error.
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  return std::unexpected(r.invalid_type("internally tagged enum RoutineReturn"));
}


// Writes only the members the kind uses, under the keys that read looks for, so a void return
// becomes {"kind":"void"}.
void JsonCodec<RoutineReturn>::write(JsonWriter& w, const RoutineReturn& v) {
  w.begin_object();
  w.key("kind");
  w.string(kReturnKinds[static_cast<std::size_t>(v.kind)]);
  if (v.kind == RoutineReturn::Kind::Scalar || v.kind == RoutineReturn::Kind::SetOf) {
    w.key("ty");
    // type_name must give a spelling that type_from_json accepts, or the value could not be read
    // back.
    w.string(type_name(v.ty));
  } else if (v.kind == RoutineReturn::Kind::Table) {
    w.key("columns");
    w.begin_array();
    for (const auto& [name, type] : v.columns) {
      w.begin_array();
      w.string(name);
      w.string(type_name(type));
      w.end_array();
    }
    w.end_array();
    w.key("set");
    w.boolean(v.set);
  }
  w.end_object();
}

}  // namespace tarvik::json

namespace tarvik::inline values {

const JsonRecord<RoutineArg>& RoutineArg::json_record() {
  static const JsonRecord<RoutineArg> r("struct RoutineArg", {
                                                                 field("name", &RoutineArg::name),
                                                                 field("type", &RoutineArg::type),
                                                                 field("mode", &RoutineArg::mode),
                                                                 field("default", &RoutineArg::default_sql),
                                                             });
  return r;
}

// encode_routine_def and decode_routine_def both depend on this list, so after a key is renamed,
// routines encoded earlier no longer match it. The returns member goes through
// JsonCodec<RoutineReturn> above.
const JsonRecord<RoutineDef>& RoutineDef::json_record() {
  static const JsonRecord<RoutineDef> r("struct RoutineDef", {
                                                                 field("name", &RoutineDef::name),
                                                                 field("procedure", &RoutineDef::procedure),
                                                                 field("args", &RoutineDef::args),
                                                                 field("returns", &RoutineDef::returns),
                                                                 field("language", &RoutineDef::language),
                                                                 field("body", &RoutineDef::body),
                                                                 field("volatility", &RoutineDef::volatility),
                                                                 field("strict", &RoutineDef::strict),
                                                                 field("security_definer", &RoutineDef::security_definer),
                                                                 field("execute", &RoutineDef::execute),
                                                                 field("created_at", &RoutineDef::created_at),
                                                             });
  return r;
}

std::string encode_routine_def(const RoutineDef& r) { return encode_json(r); }
JsonResult<RoutineDef> decode_routine_def(std::string_view bytes) { return decode_json<RoutineDef>(bytes); }

}  // namespace tarvik::values
