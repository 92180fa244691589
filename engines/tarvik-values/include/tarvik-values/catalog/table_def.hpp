#pragma once

// A table's whole definition, stored as one compact JSON record in the "catalog" tree.
// Member order, which members are left out and the spellings below are a stored format.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-json/record.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-values/vector.hpp"

namespace tarvik::inline values {

enum class FkAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull };
// Which statements a policy covers; also the privileges of a grant map.
enum class Privilege : std::uint8_t { All, Select, Insert, Update, Delete };
using PolicyCommand = Privilege;
enum class TriggerTiming : std::uint8_t { Before, After, InsteadOf };
enum class TriggerEvent : std::uint8_t { Insert, Update, Delete, Truncate };

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonEnum<FkAction> {
  static constexpr std::array<std::string_view, 4> names = {"no_action", "restrict", "cascade", "set_null"};
};
}  // namespace tarvik::json


namespace tarvik::json {
template <>
struct JsonEnum<Privilege> {
  static constexpr std::array<std::string_view, 5> names = {"all", "select", "insert", "update", "delete"};
};
}  // namespace tarvik::json


namespace tarvik::json {
template <>
struct JsonEnum<TriggerTiming> {
  static constexpr std::array<std::string_view, 3> names = {"before", "after", "instead_of"};
};
}  // namespace tarvik::json


namespace tarvik::json {
template <>
struct JsonEnum<TriggerEvent> {
  static constexpr std::array<std::string_view, 4> names = {"insert", "update", "delete", "truncate"};
};
}  // namespace tarvik::json

namespace tarvik::inline values {

// Role name ("public" for every role) to its privileges, both ordered.
using GrantMap = std::map<std::string, std::set<Privilege>>;

struct GeoMod {
  std::optional<std::string> kind;  // "POINT", ... upper case; none for any geometry
  std::optional<std::int32_t> srid;
  friend bool operator==(const GeoMod&, const GeoMod&) = default;
  static const JsonRecord<GeoMod>& json_record();
};

struct ColumnDef {
  std::string name;
  DataType type = DataType::Text;
  bool not_null = false;
  std::optional<std::string> default_sql;
  bool serial = false;
  std::optional<std::string> declared;
  std::optional<std::uint32_t> dims;
  std::optional<GeoMod> geo;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
  static const JsonRecord<ColumnDef>& json_record();
};

// The access method of an index, tagged by "kind".
struct IndexMethod {
  enum class Kind : std::uint8_t { Btree, Hnsw, Spatial };
  Kind kind = Kind::Btree;
  Metric metric = Metric::L2;                // hnsw
  std::uint32_t m = 0;                       // hnsw
  std::uint32_t ef_construction = 0;         // hnsw
  std::array<double, 4> extent{};            // spatial: min x, min y, max x, max y

  bool operator==(const IndexMethod& o) const;
  // The method as a free JSON object (members in name order).
  JsonValue to_json() const;
};

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonCodec<IndexMethod> {
  static JsonResult<void> read(JsonReader& r, IndexMethod& v);
  static void write(JsonWriter& w, const IndexMethod& v);
};
}  // namespace tarvik::json

namespace tarvik::inline values {

struct UniqueDef {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> exprs;
  std::vector<std::optional<DataType>> expr_types;
  std::optional<std::string> predicate;
  friend bool operator==(const UniqueDef&, const UniqueDef&) = default;
  static const JsonRecord<UniqueDef>& json_record();
};

struct IndexDef {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> exprs;
  std::vector<std::optional<DataType>> expr_types;
  std::optional<std::string> predicate;
  IndexMethod method;
  std::vector<std::string> include;
  friend bool operator==(const IndexDef&, const IndexDef&) = default;
  static const JsonRecord<IndexDef>& json_record();
};

struct ForeignKeyDef {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  friend bool operator==(const ForeignKeyDef&, const ForeignKeyDef&) = default;
  static const JsonRecord<ForeignKeyDef>& json_record();
};

struct CheckDef {
  std::string name;
  std::string expr;
  friend bool operator==(const CheckDef&, const CheckDef&) = default;
  static const JsonRecord<CheckDef>& json_record();
};

struct PolicyDef {
  std::string name;
  PolicyCommand command = PolicyCommand::All;
  std::vector<std::string> roles;
  std::optional<std::string> using_sql;
  std::optional<std::string> with_check;
  friend bool operator==(const PolicyDef&, const PolicyDef&) = default;
  static const JsonRecord<PolicyDef>& json_record();
};

struct TriggerDef {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEvent> events;
  std::vector<std::string> columns;
  bool row = true;
  std::optional<std::string> when;
  std::string function;
  std::vector<std::string> args;
  bool enabled = true;
  std::string created_at;
  friend bool operator==(const TriggerDef&, const TriggerDef&) = default;
  static const JsonRecord<TriggerDef>& json_record();
};

struct MaterializedDef {
  std::string sql;
  std::vector<std::string> depends;
  bool populated = false;
  friend bool operator==(const MaterializedDef&, const MaterializedDef&) = default;
  static const JsonRecord<MaterializedDef>& json_record();
};

struct TableDef {
  std::uint32_t id = 0;
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> primary_key;
  std::vector<UniqueDef> uniques;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<CheckDef> checks;
  bool rls_enabled = false;
  std::vector<PolicyDef> policies;
  GrantMap grants;
  std::uint32_t next_index_id = 0;
  std::string created_at;
  std::optional<MaterializedDef> materialized;
  std::vector<TriggerDef> triggers;
  friend bool operator==(const TableDef&, const TableDef&) = default;
  static const JsonRecord<TableDef>& json_record();

  // Position of the column named exactly `name`.
  std::optional<std::size_t> find_column(std::string_view name) const;
  // The same; 42703 'column "x" of table "t" does not exist' when absent.
  SqlResult<std::size_t> column_index(std::string_view name) const;
  // Names a new constraint or index must not take: uniques, foreign keys, checks, indexes.
  std::vector<std::string> constraint_names() const;
  // The first object that depends on the column ("the primary key", "constraint c",
  // "policy p", "the default of column b"), or none.
  std::optional<std::string> column_dependency(std::string_view column) const;
};

// Whether the grant map gives `privilege` to `role`, directly or through "public".
bool has_table_privilege(const GrantMap& grants, std::string_view role, Privilege privilege);
// The roles a grant map gives one privilege to, gathered once: a statement's kept plan asks
// has_table_privilege()'s question on every run without looking through the grants again.
struct PrivilegedRoles {
  std::vector<std::string> roles;
  bool everyone = false;  // given to "public"
  bool allow(std::string_view role) const {
    if (everyone) return true;
    for (const auto& r : roles)
      if (r == role) return true;
    return false;
  }
};
PrivilegedRoles privileged_roles(const GrantMap& grants, Privilege privilege);
// Whether a row-level security policy covers statement kind `command` run by `role`.
bool policy_applies(const PolicyDef& policy, PolicyCommand command, std::string_view role);
// Whether `name`, lower-cased as the text is, occurs in the lower-cased SQL text as a whole
// word (ASCII letters, digits and '_' make words), or in its quoted form with inner double
// quotes doubled. Purely textual: mentions in literals and comments count too.
bool sql_mentions_name(std::string_view sql, std::string_view name);

std::string encode_table_def(const TableDef& t);
JsonResult<TableDef> decode_table_def(std::string_view bytes);

// A stored record read for use: a failure is XX000 "corrupt record: ...".
template <class T>
SqlResult<T> load_record(std::string_view bytes) {
  auto r = decode_json<T>(bytes);
  if (!r) return std::unexpected(SqlError::from_json(r.error()));
  return std::move(*r);
}

}  // namespace tarvik::values
