// Column definitions of CREATE TABLE and ADD COLUMN as catalog records, and the constraint
// lists that column options and table constraints feed.

#include <algorithm>

#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlError refused(std::string message) { return SqlError::make(sqlstate::feature_not_supported, std::move(message)); }

SqlError multiple_primary_keys() {
  return SqlError::make(sqlstate::invalid_table_definition, "multiple primary keys are not allowed");
}

// Doubles each embedded quote, so a column named a"b becomes "a""b" and still reads as one
// identifier when the text is parsed again.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Same doubling for single quotes: the label it's becomes 'it''s'. Without it a label holding a
// quote would end the literal early and the enum check built in build_column_def would not parse.
std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The labels of the enumerated type `name`, none when no such type exists.
SqlResult<std::optional<std::vector<std::string>>> enum_labels(ExecContext& ctx, const std::string& name) {
  // A missing record and an unreadable one are kept apart: the first gives an empty optional, the
  // second an error, so a damaged label list is not taken for an unknown type.
  auto stored = TARVIK_TRY(ctx.tx.get_meta("enum/" + name));
  if (!stored) return std::optional<std::vector<std::string>>{};
  auto labels = decode_json<std::vector<std::string>>(*stored);
  if (!labels) return std::unexpected(SqlError::from_json(labels.error()));
  return std::optional<std::vector<std::string>>(std::move(*labels));
}

// Wording for the refusal messages. Any kind other than Generated and Identity falls through to
// EXCLUDE, so a new constraint kind that gets no branch here would be reported under that word.
std::string column_option_text(const sql::Constraint& c) {
  using K = sql::Constraint::Kind;
  if (c.kind == K::Generated) return "GENERATED ALWAYS AS (" + (c.expr ? sql::to_sql(*c.expr) : "") + ") STORED";
  if (c.kind == K::Identity)
    return std::string("GENERATED ") + (c.identity_always ? "ALWAYS" : "BY DEFAULT") + " AS IDENTITY";
  return "EXCLUDE";
}

// An absent name stays absent; choose_constraint_name later generates one when the constraint is
// installed.
std::optional<std::string> constraint_name(const sql::Constraint& c) {
  if (!c.name) return std::nullopt;
  return ident_to_name(*c.name);
}

// Both the column option and the table constraint come through here, so PRIMARY KEY written on two
// columns, or once on a column and once on the table, is refused by the same test.
SqlResult<void> set_primary_key(PendingConstraints& pending, std::vector<std::string> columns) {
  if (pending.primary_key) return std::unexpected(multiple_primary_keys());
  pending.primary_key = std::move(columns);
  return {};
}

// Names are copied as written. Resolving them waits for build_foreign_key, when the table has all
// its columns, so a key may refer to its own table or be written before a later column is defined.
PendingConstraints::ForeignKey foreign_key_of(const sql::Constraint& c, std::vector<sql::Ident> columns) {
  PendingConstraints::ForeignKey fk;
  fk.name = c.name;
  fk.columns = std::move(columns);
  fk.ref_table = c.ref_table;
  fk.ref_columns = c.ref_columns;
  fk.on_delete = c.on_delete;
  fk.on_update = c.on_update;
  return fk;
}

// In geometry(Point, 4326) the word Point parses as a one-part column reference and 4326 as a
// literal; both give their bare text. Anything else is printed back as SQL and left for the
// caller's parser to accept or refuse.
std::string modifier_text(const sql::Expr& e) {
  if (auto* l = e.as<sql::Literal>()) return l->value;
  if (auto* r = e.as<sql::ColumnRef>(); r && r->parts.size() == 1) return r->parts[0].value;
  return sql::to_sql(e);
}

// A name that cannot be resolved gives no value instead of an error, since the callers only ask
// whether the type is one of theirs.
std::optional<std::string> plain_type_name(const sql::TypeName& t) {
  if (!t.keyword.empty()) return std::nullopt;
  auto n = resolve_relation_name(t.name);
  if (!n) return std::nullopt;
  return *n;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Gives no value for other types and for a bare vector, which declares no dimensions, and an error
// for a modifier that cannot be used. vector(1536) gives 1536.
SqlResult<std::optional<std::uint32_t>> vector_dims_of_type(const sql::TypeName& type) {
  auto name = plain_type_name(type);
  if (!name || *name != "vector" || type.modifiers.empty()) return std::optional<std::uint32_t>{};
  if (type.modifiers.size() > 1)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "vector takes one modifier, its dimensions"));
  std::string text = modifier_text(type.modifiers[0]);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  // Ten digits are enough to write the largest 32-bit value, 4294967295, and cannot overflow the
  // 64-bit sum. For longer text the sum may wrap, but ok is already false and the number is not
  // used.
  bool ok = !digits.empty() && digits.size() <= 10;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    else n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The order of the three tests picks the error code: 5000000000 is an invalid parameter, 0 a
  // data exception, and 16001 exceeds the program limit. Past them n is between 1 and 16000, so
  // the narrowing cast below loses nothing.
  if (!ok || n > 0xFFFFFFFFull) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "invalid vector dimensions " + text));
  if (n == 0) return std::unexpected(SqlError::make(sqlstate::data_exception, "a vector must have at least 1 dimension"));
  if (n > 16000) return std::unexpected(SqlError::make(sqlstate::program_limit_exceeded, "a vector cannot have more than 16000 dimensions"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// No value means that the type is not spatial or sets no limits. The modifiers are a kind and then
// an optional SRID, so an SRID cannot be given without a kind.
SqlResult<std::optional<GeoMod>> geo_modifier_of_type(const sql::TypeName& type) {
  auto name = plain_type_name(type);
  if (!name || (*name != "geometry" && *name != "geography")) return std::optional<GeoMod>{};
  const bool geography = *name == "geography";
  if (type.modifiers.size() > 2)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "geometry takes a type and an SRID"));
  if (type.modifiers.empty()) {
    // A bare geometry carries no modifier at all, while a bare geography still fixes its SRID at
    // 4326 with the kind left open.
    if (!geography) return std::optional<GeoMod>{};
    return std::optional<GeoMod>(GeoMod{std::nullopt, 4326});
  }
  GeoMod mod;
  std::string kind_text = modifier_text(type.modifiers[0]);
  // Matching works on a trimmed, upper-cased copy; kind_text stays as written for the error
  // message.
  std::string kind = trimmed(kind_text);
  for (char& c : kind)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kinds[] = {"POINT", "LINESTRING", "POLYGON", "MULTIPOINT",
                                               "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
  // GEOMETRY is accepted but leaves mod.kind unset, so geometry(Geometry, 4326) fixes the SRID and
  // not the kind.
  bool known = kind == "GEOMETRY";
  for (auto k : kinds)
    if (kind == k) known = true;
  if (!known) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "invalid geometry type modifier: " + kind_text));
  if (kind != "GEOMETRY") mod.kind = kind;
  // A written SRID wins for both types. With a kind alone, geography(Point) gets 4326 and
  // geometry(Point) keeps the default of GeoMod.
  if (type.modifiers.size() == 2) {
    std::string srid_text = modifier_text(type.modifiers[1]);
    std::string s = trimmed(srid_text);
    // Index of the first digit, past one optional sign. A lone sign leaves i equal to the size,
    // which the next line refuses.
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    bool ok = i < s.size() && s.size() - i <= 10;
    std::int64_t v = 0;
    for (std::size_t j = i; ok && j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') ok = false;
      else v = v * 10 + (s[j] - '0');
    }
    // Reading s[0] relies on ok, which can be true only for non-empty text. The sign goes on
    // before the range test, so -2147483648 passes while 2147483648 does not.
    if (ok && s[0] == '-') v = -v;
    if (!ok || v < INT32_MIN || v > INT32_MAX) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "invalid SRID " + srid_text));
    mod.srid = static_cast<std::int32_t>(v);
  } else if (geography) {
    mod.srid = 4326;
  }
  return std::optional<GeoMod>(std::move(mod));
}

// Tries a default out at definition time, so that one which could not serve the column is refused
// here and not at a later INSERT. The column's type must already be set, since the sample value is
// cast to it.
SqlResult<void> check_default_expr(ExecContext& ctx, const ColumnDef& column, const sql::Expr& expr) {
  // Compiling a default runs its subqueries, once for each statement that writes the table,
  // not once for each row; nor would a change to the tables they read be seen by the rows.
  TARVIK_TRY(refuse_subquery(expr, "DEFAULT expression"));
  CompileScope scope = statement_scope(ctx, {});
  // Parameters belong to the statement being run, while the default is stored as text and used by
  // later ones, so it must compile without them.
  scope.params.clear();
  const Expr compiled = TARVIK_TRY(compile_expr_ungrouped(scope, expr));
  TARVIK_TRY(require_readable_constants(compiled, {}));
  auto value = sample_value(compiled, {});
  // An expression that yields no sample value, or a null one, is accepted: there is nothing to
  // cast.
  if (!value || value->is_null()) return {};
  auto cast = value->cast(column.type);
  if (cast) return {};
  // A value of a kind the column cannot take fails every row that falls back on it; a value
  // that does not read as the column's type is refused only when it is a constant, since
  // another evaluation of a varying one may read.
  if (cast.error().code == sqlstate::datatype_mismatch)
    return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "column \"" + column.name + "\" is of type " +
                                                                           std::string(type_name(column.type)) +
                                                                           " but default expression is of type " +
                                                                           std::string(value->kind_name())));
  if (compiled.kind == ExprKind::Const) return std::unexpected(std::move(cast.error()));
  return {};
}

// Fills the column record and appends to pending the constraints that belong to the table. An
// error may leave pending partly filled, so the caller has to give it up together with the
// statement.
SqlResult<ColumnDef> build_column_def(ExecContext& ctx, const sql::ColumnDef& column,
                                      PendingConstraints& pending, bool constraints_allowed) {
  ColumnDef def;
  def.name = ident_to_name(column.name);
  TARVIK_TRY(check_object_name(def.name));

  bool is_enum = false;
  std::string enum_name;
  std::vector<std::string> enum_values;
  // The error is held back instead of returned, because an undefined type may still be an
  // enumerated one.
  auto mapped = column_type_from_sql(column.type);
  // Only a bare name is looked up as an enumerated type. One with modifiers or array bounds, such
  // as mood[], skips the lookup and ends with the original error.
  if (!mapped && mapped.error().code == sqlstate::undefined_object && column.type.keyword.empty() && column.type.modifiers.empty() &&
      column.type.array_bounds.empty()) {
    auto type_name = TARVIK_TRY(resolve_relation_name(column.type.name));
    if (auto labels = TARVIK_TRY(enum_labels(ctx, type_name))) {
      is_enum = true;
      enum_name = type_name;
      enum_values = *labels;
      // An enumerated column is stored as text, and a check keeps its values to the labels. For a
      // column mood with labels ok and it's the text is "mood" IN ('ok', 'it''s').
      def.type = DataType::Text;
      std::string text = quoted_identifier(def.name) + " IN (";
      for (std::size_t i = 0; i < labels->size(); ++i) {
        if (i) text += ", ";
        text += string_literal((*labels)[i]);
      }
      text += ")";
      // The name counts as given, so a clash is an error and no number is appended. The check is
      // added even when constraints_allowed is false, since it is part of the type and not a
      // written constraint.
      pending.checks.push_back({def.name + "_enum_check", {}, TARVIK_TRY(parse_expr_text(text))});
    }
  }
  if (!is_enum) {
    if (!mapped) return std::unexpected(mapped.error());
    def.type = mapped->first;
    def.serial = mapped->second;
  }
  // Keeps the type as written; for an enumerated column def.type says only Text.
  def.declared = sql::to_sql(column.type);
  def.dims = TARVIK_TRY(vector_dims_of_type(column.type));
  def.geo = TARVIK_TRY(geo_modifier_of_type(column.type));
  if (column.collation) return std::unexpected(refused("column option is not supported: COLLATE " + sql::to_sql(*column.collation)));

  using K = sql::Constraint::Kind;
  // Options apply in written order. The type was settled above because the DEFAULT case tests
  // against it.
  for (const auto& c : column.constraints) {
    const bool is_constraint = c.kind == K::PrimaryKey || c.kind == K::Unique || c.kind == K::ForeignKey || c.kind == K::Check;
    // NULL, NOT NULL and DEFAULT describe the column alone and stay allowed where constraints are
    // not.
    if (is_constraint && !constraints_allowed)
      return std::unexpected(refused("add constraints with ALTER TABLE \u2026 ADD CONSTRAINT"));
    switch (c.kind) {
      case K::Null: def.not_null = false; break;
      case K::NotNull: def.not_null = true; break;
      case K::Default: {
        if (!c.expr) break;
        TARVIK_TRY(check_default_expr(ctx, def, *c.expr));
        // A label the type does not have would fail the membership check of every row that
        // takes the default.
        if (const auto* lit = c.expr->as<sql::Literal>(); is_enum && lit && lit->kind == sql::Literal::Kind::String &&
                                                          std::find(enum_values.begin(), enum_values.end(), lit->value) == enum_values.end())
          return std::unexpected(SqlError::make(sqlstate::invalid_text_representation,
                                                "invalid input value for enum " + enum_name + ": \"" + lit->value + "\""));
        // Stored as SQL printed from the parsed tree, not as a compiled form.
        def.default_sql = sql::to_sql(*c.expr);
        break;
      }
      case K::PrimaryKey:
        TARVIK_TRY(set_primary_key(pending, {def.name}));
        def.not_null = true;
        break;
      case K::Unique: pending.uniques.push_back({constraint_name(c), {def.name}}); break;
      case K::ForeignKey: pending.foreign_keys.push_back(foreign_key_of(c, {column.name})); break;
      case K::Check:
        // The column is passed along for naming: an unnamed CHECK on price of table items becomes
        // items_price_check, whereas one from collect_table_constraint passes no columns and
        // becomes items_check.
        if (c.expr) pending.checks.push_back({constraint_name(c), {def.name}, *c.expr});
        break;
      default: return std::unexpected(refused("column option is not supported: " + column_option_text(c)));
    }
  }
  return def;
}

// Feeds the same lists as the column options. Column names are not looked up here;
// install_constraints does that against the finished definition.
SqlResult<void> collect_table_constraint(const sql::Constraint& c, PendingConstraints& pending) {
  using K = sql::Constraint::Kind;
  auto plain_columns = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& i : c.columns) out.push_back(ident_to_name(i));
    return out;
  };
  switch (c.kind) {
    case K::Unique: pending.uniques.push_back({constraint_name(c), plain_columns()}); return {};
    case K::PrimaryKey: return set_primary_key(pending, plain_columns());
    case K::ForeignKey: pending.foreign_keys.push_back(foreign_key_of(c, c.columns)); return {};
    case K::Check:
      if (c.expr) pending.checks.push_back({constraint_name(c), {}, *c.expr});
      return {};
    default: return std::unexpected(refused("constraint is not supported: " + column_option_text(c)));
  }
}

}  // namespace tarvik::core
