#pragma once

// Stored functions and procedures, one JSON record each under "routine/" + name.

#include <set>

#include "tarvik-values/catalog/table_def.hpp"

namespace tarvik::inline values {

enum class ArgMode : std::uint8_t { In, Out, InOut };

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonEnum<ArgMode> {
  static constexpr std::array<std::string_view, 3> names = {"in", "out", "inout"};
};
}  // namespace tarvik::json

namespace tarvik::inline values {

struct RoutineArg {
  std::optional<std::string> name;
  DataType type = DataType::Text;
  ArgMode mode = ArgMode::In;
  std::optional<std::string> default_sql;
  friend bool operator==(const RoutineArg&, const RoutineArg&) = default;
  static const JsonRecord<RoutineArg>& json_record();
};

// What a routine returns, tagged by "kind".
struct RoutineReturn {
  enum class Kind : std::uint8_t { Void, Scalar, SetOf, Table, Trigger };
  Kind kind = Kind::Void;
  DataType ty = DataType::Text;                                 // scalar, set_of
  std::vector<std::pair<std::string, DataType>> columns;        // table
  bool set = false;                                             // table
  bool operator==(const RoutineReturn& o) const;
};

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonCodec<RoutineReturn> {
  static JsonResult<void> read(JsonReader& r, RoutineReturn& v);
  static void write(JsonWriter& w, const RoutineReturn& v);
};
}  // namespace tarvik::json

namespace tarvik::inline values {

struct RoutineDef {
  std::string name;
  bool procedure = false;
  std::vector<RoutineArg> args;
  RoutineReturn returns;
  std::string language;
  std::string body;
  std::string volatility = "volatile";
  bool strict = false;
  bool security_definer = false;
  // Roles granted EXECUTE; none means no grants were ever recorded and every role may call.
  std::optional<std::set<std::string>> execute;
  std::string created_at;
  friend bool operator==(const RoutineDef&, const RoutineDef&) = default;
  static const JsonRecord<RoutineDef>& json_record();
};

std::string encode_routine_def(const RoutineDef& r);
JsonResult<RoutineDef> decode_routine_def(std::string_view bytes);

}  // namespace tarvik::values
