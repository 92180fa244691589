#pragma once

// What inspecting a migration source finds: its tables with their columns, keys, indexes and
// checks, the findings about what a copy cannot carry over exactly, and whether later changes
// can be followed. The field tables below are the job file's member order; a reply lists the
// same members through a generic JSON value, sorted by name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-json/record.hpp"

namespace tarvik::inline migrate {

enum class Level : std::uint8_t { Info, Warning, Error };
// The local value kind a source column's values are converted into.
enum class Target : std::uint8_t { Int, Float, Numeric, Bool, Text, Date, Timestamp, Json };

}  // namespace tarvik::migrate

namespace tarvik::json {
template <>
struct JsonEnum<tarvik::migrate::Level> {
  static constexpr std::array<std::string_view, 3> names = {"info", "warning", "error"};
};
template <>
struct JsonEnum<tarvik::migrate::Target> {
  static constexpr std::array<std::string_view, 8> names = {"int",  "float",     "numeric", "bool",
                                                            "text", "date", "timestamp", "json"};
};
}  // namespace tarvik::json

namespace tarvik::inline migrate {

// Two texts written as a two-element JSON array: a check [name, expression], a source
// setting [key, value to restore]. Any other length is refused.
struct TextPair {
  std::string first;
  std::string second;
  friend bool operator==(const TextPair&, const TextPair&) = default;
};

}  // namespace tarvik::migrate

namespace tarvik::json {
template <>
struct JsonCodec<tarvik::migrate::TextPair> {
  static JsonResult<void> read(JsonReader& r, tarvik::migrate::TextPair& v);
  static void write(JsonWriter& w, const tarvik::migrate::TextPair& v);
};
}  // namespace tarvik::json

namespace tarvik::inline migrate {

struct Issue {
  Level level = Level::Info;
  std::string object;  // "" for the whole source, a table, bucket, topic, or "table.column"
  std::string message;
  friend bool operator==(const Issue&, const Issue&) = default;
  static const JsonRecord<Issue>& json_record();
};

struct Named {
  std::string name;
  std::vector<std::string> columns;
  friend bool operator==(const Named&, const Named&) = default;
  static const JsonRecord<Named>& json_record();
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string table;
  std::vector<std::string> refColumns;
  std::optional<std::string> onDelete;
  std::optional<std::string> onUpdate;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
  static const JsonRecord<ForeignKey>& json_record();
};

struct SourceColumn {
  std::string name;
  std::string sourceType;
  Target target = Target::Text;
  std::string declared;  // the local column type text, e.g. "TIMESTAMPTZ"
  bool nullable = true;
  std::optional<std::string> default_;  // "default" in JSON: the local default expression
  bool serial = false;
  std::optional<std::vector<std::string>> values;  // enumeration labels
  friend bool operator==(const SourceColumn&, const SourceColumn&) = default;
  static const JsonRecord<SourceColumn>& json_record();
};

struct SourceTable {
  std::string name;
  std::vector<SourceColumn> columns;
  std::vector<std::string> primaryKey;
  std::vector<Named> uniques;
  std::vector<Named> indexes;
  std::vector<ForeignKey> foreignKeys;
  std::vector<TextPair> checks;  // [name, expression]
  std::int64_t estimatedRows = 0;
  friend bool operator==(const SourceTable&, const SourceTable&) = default;
  static const JsonRecord<SourceTable>& json_record();
};

struct SourceSchema {
  std::string kind;
  std::string version;
  std::vector<SourceTable> tables;
  std::vector<Issue> issues;
  bool changeCapture = false;
  std::string changeCaptureNote;
  friend bool operator==(const SourceSchema&, const SourceSchema&) = default;
  static const JsonRecord<SourceSchema>& json_record();
};

}  // namespace tarvik::migrate
