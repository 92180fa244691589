// Names the compiler recognises: operators, built-in functions, aggregates, window-only
// functions, SQL type names and the folding of identifiers.

#include <array>

#include "expr/compile_internal.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

// Works byte by byte on A to Z only and ignores the locale. Bytes of multi-byte UTF-8 characters
// are all 0x80 or above, so they pass through unchanged; ident_to_name uses unicode_lower where
// other letters matter.
std::string ascii_lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The match is exact, so the word operators are found only in capitals: "AND" gives BinOp::And,
// "and" gives nothing. Both <> and != give NotEq.
std::optional<BinOp> binop_from_sql(std::string_view op) {
  struct Row { std::string_view text; BinOp op; };
  // The size has to equal the number of rows. A smaller one does not compile, and a larger one
  // would add rows with an empty text, which an empty op would then match.
  static constexpr std::array<Row, 27> rows{{
      {"+", BinOp::Add}, {"-", BinOp::Sub}, {"*", BinOp::Mul}, {"/", BinOp::Div},
      {"%", BinOp::Mod}, {"||", BinOp::Concat}, {"=", BinOp::Eq}, {"<>", BinOp::NotEq},
      {"!=", BinOp::NotEq}, {"<", BinOp::Lt}, {"<=", BinOp::LtEq}, {">", BinOp::Gt},
      {">=", BinOp::GtEq}, {"@@", BinOp::TextMatch}, {"->", BinOp::JsonGet},
      {"->>", BinOp::JsonGetText}, {"#>", BinOp::JsonPath}, {"#>>", BinOp::JsonPathText},
      {"@>", BinOp::JsonContains}, {"<@", BinOp::JsonContainedBy}, {"<->", BinOp::L2Distance},
      {"<#>", BinOp::NegInnerProduct}, {"<=>", BinOp::CosineDistance},
      {"<+>", BinOp::L1Distance}, {"&&", BinOp::BoxOverlap},
      {"AND", BinOp::And}, {"OR", BinOp::Or},
  }};
  for (const auto& r : rows) {
    if (r.text == op) return r.op;
  }
  return std::nullopt;
}

// Finds a built-in by its exact name, so the caller must pass it already folded to lower case. The
// entry holds the id, a variant, and the least and greatest number of arguments: substr has 2 and
// 3, so its length may be left out. The limits are not enforced here; each caller compares them
// with its own count.
std::optional<BuiltinEntry> find_builtin(std::string_view name) {
  struct Row { std::string_view name; BuiltinEntry e; };
  using B = Builtin;
  // Marks a function without an upper limit. Callers must test max_args >= 0 before comparing, or
  // coalesce(a, b) would fail because 2 is greater than -1.
  constexpr int many = -1;
  // Several names may share one id. Where they also share the variant they are plain synonyms,
  // like ceil and ceiling; where it differs, the variant selects the function, as with
  // inner_product (1) and cosine_distance (2) in VectorFamily. quote_ident is told apart from
  // format in the same way.
  static const Row rows[] = {
      {"lower", {B::Lower, 0, 1, 1}}, {"upper", {B::Upper, 0, 1, 1}},
      {"length", {B::Length, 0, 1, 1}}, {"char_length", {B::Length, 0, 1, 1}},
      {"character_length", {B::Length, 0, 1, 1}}, {"btrim", {B::Btrim, 0, 1, 1}},
      {"trim", {B::Btrim, 0, 1, 1}}, {"abs", {B::Abs, 0, 1, 1}}, {"round", {B::Round, 0, 1, 2}},
      {"coalesce", {B::Coalesce, 0, 1, many}}, {"nullif", {B::Nullif, 0, 2, 2}},
      {"concat", {B::Concat, 0, 0, many}}, {"gen_random_uuid", {B::GenRandomUuid, 0, 0, 0}},
      {"uuid_generate_v4", {B::GenRandomUuid, 0, 0, 0}}, {"random", {B::Random, 0, 0, 0}},
      {"greatest", {B::Greatest, 0, 1, many}}, {"least", {B::Least, 0, 1, many}},
      {"floor", {B::Floor, 0, 1, 1}}, {"ceil", {B::Ceil, 0, 1, 1}}, {"ceiling", {B::Ceil, 0, 1, 1}},
      {"trunc", {B::Trunc, 0, 1, 2}}, {"date_part", {B::DatePart, 0, 2, 2}},
      {"date_trunc", {B::DateTrunc, 0, 2, 2}}, {"to_char", {B::ToChar, 0, 2, 2}},
      {"matches", {B::Matches, 0, 2, 2}}, {"to_tsquery_match", {B::Matches, 0, 2, 2}},
      {"format", {B::Format, 0, 1, many}}, {"split_part", {B::SplitPart, 0, 3, 3}},
      {"replace", {B::Replace, 0, 3, 3}}, {"substr", {B::Substr, 0, 2, 3}},
      // SUBSTRING(s, f, n) written with commas is a plain call; FROM/FOR get their own node.
      {"substring", {B::Substr, 0, 2, 3}},
      {"strpos", {B::Strpos, 0, 2, 2}}, {"left", {B::Left, 0, 2, 2}}, {"right", {B::Right, 0, 2, 2}},
      {"lpad", {B::Lpad, 0, 2, 3}}, {"rpad", {B::Rpad, 0, 2, 3}}, {"repeat", {B::Repeat, 0, 2, 2}},
      {"reverse", {B::Reverse, 0, 1, 1}}, {"starts_with", {B::StartsWith, 0, 2, 2}},
      {"initcap", {B::Initcap, 0, 1, 1}}, {"quote_ident", {B::Format, kQuoteIdent, 1, 1}}, {"ltrim", {B::Ltrim, 0, 1, 2}}, {"rtrim", {B::Rtrim, 0, 1, 2}},
      {"concat_ws", {B::ConcatWs, 0, 1, many}},
      {"json_build_object", {B::JsonBuildObject, 0, 0, many}},
      {"jsonb_build_object", {B::JsonBuildObject, 0, 0, many}},
      {"json_build_array", {B::JsonBuildArray, 0, 0, many}},
      {"jsonb_build_array", {B::JsonBuildArray, 0, 0, many}}, {"to_json", {B::ToJson, 0, 1, 1}},
      {"to_jsonb", {B::ToJson, 0, 1, 1}}, {"row_to_json", {B::ToJson, 0, 1, 1}},
      {"json_typeof", {B::JsonTypeof, 0, 1, 1}}, {"jsonb_typeof", {B::JsonTypeof, 0, 1, 1}},
      {"json_array_length", {B::JsonArrayLength, 0, 1, 1}},
      {"jsonb_array_length", {B::JsonArrayLength, 0, 1, 1}},
      {"pg_trigger_depth", {B::PgTriggerDepth, 0, 0, 0}},
      {"l2_distance", {B::VectorFamily, 0, 2, 2}}, {"inner_product", {B::VectorFamily, 1, 2, 2}},
      {"cosine_distance", {B::VectorFamily, 2, 2, 2}}, {"l1_distance", {B::VectorFamily, 3, 2, 2}},
      {"vector_dims", {B::VectorFamily, 4, 1, 1}}, {"vector_norm", {B::VectorFamily, 5, 1, 1}},
      {"l2_norm", {B::VectorFamily, 5, 1, 1}}, {"l2_normalize", {B::VectorFamily, 6, 1, 1}},
      {"subvector", {B::VectorFamily, 7, 3, 3}},
  };
  for (const auto& r : rows) {
    if (r.name.size() == name.size() && r.name == name) return r.e;
  }
  return std::nullopt;
}

// Holds the functions that need OVER. compile_window_call asks here first and turns to
// aggregate_kind only when nothing is found. The kinds come from AggregateKind, so both sorts of
// function fit the same field of a WindowCall. lag and lead take one to three arguments, so a call
// may stop after the first.
std::optional<WindowOnlyEntry> find_window_only(std::string_view name) {
  struct Row { std::string_view name; WindowOnlyEntry e; };
  using K = AggregateKind;
  static const Row rows[] = {
      {"row_number", {K::RowNumber, 0, 0}}, {"rank", {K::Rank, 0, 0}},
      {"dense_rank", {K::DenseRank, 0, 0}}, {"percent_rank", {K::PercentRank, 0, 0}},
      {"cume_dist", {K::CumeDist, 0, 0}}, {"ntile", {K::Ntile, 1, 1}}, {"lag", {K::Lag, 1, 3}},
      {"lead", {K::Lead, 1, 3}}, {"first_value", {K::FirstValue, 1, 1}},
      {"last_value", {K::LastValue, 1, 1}}, {"nth_value", {K::NthValue, 2, 2}},
  };
  for (const auto& r : rows) {
    if (r.name == name) return r.e;
  }
  return std::nullopt;
}

// The star picks between two separate lookups. With it only count is known, as CountStar; without
// it count is CountExpr, so count(*) and count(x) stay different kinds. An empty result therefore
// means either an unknown name or a star on another aggregate, and the caller has to know which
// one it asked about.
std::optional<AggregateKind> aggregate_kind(std::string_view name, bool star) {
  using K = AggregateKind;
  if (star) return name == "count" ? std::optional(K::CountStar) : std::nullopt;
  struct Row { std::string_view name; K kind; };
  static const Row rows[] = {
      {"count", K::CountExpr}, {"sum", K::Sum}, {"avg", K::Avg}, {"min", K::Min}, {"max", K::Max},
      {"string_agg", K::StringAgg}, {"json_agg", K::JsonAgg}, {"jsonb_agg", K::JsonAgg},
      {"array_agg", K::JsonAgg}, {"json_object_agg", K::JsonObjectAgg},
      {"jsonb_object_agg", K::JsonObjectAgg}, {"bool_and", K::BoolAnd}, {"every", K::BoolAnd},
      {"bool_or", K::BoolOr}, {"stddev", K::StddevSamp}, {"stddev_samp", K::StddevSamp},
      {"stddev_pop", K::StddevPop}, {"variance", K::VarSamp}, {"var_samp", K::VarSamp},
      {"var_pop", K::VarPop}, {"percentile_cont", K::PercentileCont},
      {"percentile_disc", K::PercentileDisc}, {"mode", K::Mode}, {"st_union", K::StUnion},
      {"st_collect", K::StCollect}, {"st_extent", K::StExtent},
  };
  for (const auto& r : rows) {
    if (r.name == name) return r.kind;
  }
  return std::nullopt;
}

// Uses the code for an undefined function, since in PostgreSQL a function is identified by its
// name together with its arguments.
SqlError arity_error(std::string_view name, std::size_t count) {
  return SqlError::make(sqlstate::undefined_function, "function " + std::string(name) + " does not take " +
                                     std::to_string(count) + " arguments");
}

std::string ident_to_name(const sql::Ident& ident) {
  // A quoted identifier is kept as written. The parser folds only ASCII letters of an
  // unquoted one; names fold every letter, so ÄB and äb name the same column.
  if (ident.quoted) return ident.value;
  // One byte of 0x80 or above is enough to fold the whole name. A pure ASCII name is returned as
  // it is, which relies on the parser having lowered it.
  for (unsigned char c : ident.value)
    if (c >= 0x80) return unicode_lower(ident.value);
  return ident.value;
}

// Drops the schemas public and pg_catalog, so public.orders and orders give the same name, and so
// do pg_catalog.lower and lower. Another schema stays as a prefix: sales.orders remains
// "sales.orders". Each part is folded by its own quoting before the comparison.
std::expected<std::string, SqlError> resolve_relation_name(const sql::ObjectName& name) {
  const auto& p = name.parts;
  if (p.size() == 1) return ident_to_name(p[0]);
  if (p.size() == 2) {
    std::string schema = ident_to_name(p[0]);
    if (schema == "public" || schema == "pg_catalog") return ident_to_name(p[1]);
    return schema + "." + ident_to_name(p[1]);
  }
  return std::unexpected(SqlError::make(
      sqlstate::feature_not_supported, "names with more than two parts are not supported: " + sql::to_sql(name)));
}

// Gives the engine's type and whether the name is one of the serial forms. Length and precision
// are not part of the result. A set, a %TYPE reference or an array is refused before the name is
// looked up.
std::expected<std::pair<DataType, bool>, SqlError> column_type_from_sql(const sql::TypeName& t) {
  if (t.setof || t.percent_type || !t.array_bounds.empty()) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "type " + sql::to_sql(t) + " is not supported"));
  }
  std::string n;
  // A type given by keyword may contain spaces, as in double precision, and needs only ASCII
  // folding. Other names go through the schema rules, so pg_catalog.int4 is found as int4.
  if (!t.keyword.empty()) {
    n = ascii_lower_text(t.keyword);
  } else {
    auto r = resolve_relation_name(t.name);
    if (!r) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "type " + sql::to_sql(t) + " is not supported"));
    n = *r;
  }
  struct Row { std::string_view name; DataType type; bool serial; };
  using D = DataType;
  // Many SQL types fall together: smallint, int4 and bigint all become D::Int, and timestamp with
  // or without time zone becomes D::Timestamp. The declared width or zone cannot be recovered from
  // the result; only the serial flag tells bigserial from bigint.
  static const Row rows[] = {
      {"bool", D::Bool, false}, {"boolean", D::Bool, false},
      {"int", D::Int, false}, {"integer", D::Int, false}, {"int2", D::Int, false},
      {"int4", D::Int, false}, {"int8", D::Int, false}, {"smallint", D::Int, false},
      {"bigint", D::Int, false}, {"serial", D::Int, true}, {"serial2", D::Int, true},
      {"serial4", D::Int, true}, {"serial8", D::Int, true}, {"smallserial", D::Int, true},
      {"bigserial", D::Int, true},
      {"float", D::Float, false}, {"float4", D::Float, false}, {"float8", D::Float, false},
      {"real", D::Float, false}, {"double precision", D::Float, false}, {"double", D::Float, false},
      {"numeric", D::Numeric, false}, {"decimal", D::Numeric, false}, {"money", D::Numeric, false},
      {"text", D::Text, false}, {"varchar", D::Text, false}, {"character varying", D::Text, false},
      {"char", D::Text, false}, {"character", D::Text, false}, {"bpchar", D::Text, false},
      {"name", D::Text, false}, {"uuid", D::Text, false}, {"citext", D::Text, false},
      {"date", D::Date, false}, {"timestamp", D::Timestamp, false},
      {"timestamptz", D::Timestamp, false}, {"timestamp with time zone", D::Timestamp, false},
      {"timestamp without time zone", D::Timestamp, false},
      {"json", D::Json, false}, {"jsonb", D::Json, false}, {"vector", D::Vector, false},
      {"geometry", D::Geometry, false}, {"geography", D::Geography, false},
  };
  for (const auto& r : rows) {
    if (r.name == n) return std::pair{r.type, r.serial};
  }
  return std::unexpected(SqlError::make(sqlstate::undefined_object, "type \"" + n + "\" is not supported"));
}

// An empty optional means the name is not one of these three settings. A filled one holding a
// default Value means the setting exists but the principal has nothing for it, so callers must
// keep the two cases apart.
std::optional<Value> builtin_setting(const Principal& principal, std::string_view name) {
  if (name == "tarvik.role") return Value::text(principal.role);
  if (name == "tarvik.tenant") return principal.tenant ? Value::text(*principal.tenant) : Value();
  if (name == "tarvik.user_id") return principal.user_id ? Value::text(*principal.user_id) : Value();
  return std::nullopt;
}

}  // namespace tarvik::core
