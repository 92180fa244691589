/*
 * Builds vector and spatial indexes inside the caller's transaction. Both paths refuse unsupported
 * clauses, load the table definition, settle on one plain column of the right type and a free
 * name, then fill the index from the stored rows. The vector path inserts rows one by one into a
 * graph in bulk mode; the spatial path measures every row first, because its entries depend on the
 * extent of them all. The changed table definition is saved last in both, so an error on the way
 * leaves it unsaved.
 */
#include "create_index.hpp"

#include <algorithm>
#include <cctype>

#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::index {

namespace {

SqlError unsupported(std::string message) { return SqlError::make(sqlstate::feature_not_supported, std::move(message)); }
SqlError invalid_option(std::string message) { return SqlError::make(sqlstate::invalid_parameter_value, std::move(message)); }

// The one plain column the index covers; `kind` is "vector" or "spatial".
SqlResult<std::size_t> index_column(const TableDef& def, const sql::CreateIndex& st, std::string_view kind) {
  if (st.items.size() != 1) return std::unexpected(unsupported("a " + std::string(kind) + " index covers one column"));
  auto* ref = st.items[0].expr.as<sql::ColumnRef>();
  if (!ref || ref->star || ref->parts.size() != 1)
    return std::unexpected(unsupported("a " + std::string(kind) + " index covers a column, not an expression"));
  return def.column_index(ident_to_name(ref->parts[0]));
}

// The written name or "{table}_{column}_idx"; none when IF NOT EXISTS finds it taken.
SqlResult<std::optional<std::string>> index_name(ExecContext& ctx, const TableDef& def, const sql::CreateIndex& st,
                                                 const std::string& column) {
  std::string name = st.name ? TARVIK_TRY(resolve_relation_name(sql::ObjectName{{*st.name}}))
                             : def.name + "_" + column + "_idx";
  if (!TARVIK_TRY(index_name_free(ctx.tx, def, name))) {
    if (st.if_not_exists) return std::optional<std::string>{};
    return std::unexpected(SqlError::make(sqlstate::duplicate_table, "relation \"" + name + "\" already exists"));
  }
  return std::optional<std::string>{std::move(name)};
}

// The result is the same whether an index was built or IF NOT EXISTS skipped it.
StatementResult created() {
  StatementResult r;
  r.command = "CREATE INDEX";
  return r;
}

// Starts from L2, m 16 and ef_construction 64, then lets the operator class and the options
// override them. An option given twice keeps its last value.
SqlResult<IndexMethod> hnsw_method(ExecContext& ctx, const sql::CreateIndex& st) {
  IndexMethod method{IndexMethod::Kind::Hnsw, Metric::L2, 16, 64, {}};
  if (const auto& opclass = st.items[0].opclass) {
    std::string name = TARVIK_TRY(resolve_relation_name(*opclass));
    auto metric = metric_of_operator_class(name);
    if (!metric)
      return std::unexpected(SqlError::make(
          sqlstate::undefined_object, "operator class \"" + name +
                       "\" does not exist for vectors (use vector_l2_ops, vector_ip_ops, vector_cosine_ops or "
                       "vector_l1_ops)"));
    method.metric = *metric;
  }
  for (const auto& option : st.options) {
    if (!option.value) return std::unexpected(SqlError::make(sqlstate::syntax_error, "index options are name = value"));
    std::string name = option.name;
    // The parameter is unsigned char because tolower is undefined for negative char values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The grammar hands the keyword NULL over as the word "null".
    auto* word = option.value->as<sql::Literal>();
    bool null_word = word && word->kind == sql::Literal::Kind::String && word->value == "null";
    // A NULL stays a null value through the cast, so the kind check below refuses it instead of
    // reading it as an integer.
    Value given = null_word ? Value() : TARVIK_TRY(eval_const_expr(ctx, *option.value));
    Value v = TARVIK_TRY(given.cast(DataType::Int));
    if (v.kind() != Value::Kind::Int) return std::unexpected(invalid_option(name + " needs a number"));
    std::int64_t n = v.as_int();
    // Both bounds are allowed. The check comes before the narrowing to 32 bits, so a negative or
    // huge number is reported, not wrapped.
    auto in_range = [&](std::int64_t lo, std::int64_t hi) -> SqlResult<std::uint32_t> {
      if (n < lo || n > hi) return std::unexpected(invalid_option(std::to_string(n) + " is out of range for " + name));
      return static_cast<std::uint32_t>(n);
    };
    // The value of lists must still be an integer, but it has no effect on the graph.
    if (name == "ef_construction") method.ef_construction = TARVIK_TRY(in_range(4, 1000));
    else if (name == "m") method.m = TARVIK_TRY(in_range(2, 100));
    else if (name != "lists") return std::unexpected(invalid_option("unrecognized parameter \"" + name + "\""));
  }
  // Checked after the loop because options come in any order and either may be left at its
  // default: m = 40 alone is refused, as 64 is less than 80, while m = 32 just passes.
  if (method.ef_construction < 2 * method.m)
    return std::unexpected(invalid_option("ef_construction must be greater than or equal to 2 * m"));
  return method;
}

}  // namespace

SqlResult<StatementResult> create_hnsw_index(ExecContext& ctx, const sql::CreateIndex& st) {
  if (st.unique) return std::unexpected(unsupported("vector indexes cannot be unique"));
  if (st.where || !st.include.empty())
    return std::unexpected(unsupported("vector indexes cannot be partial or have INCLUDE columns"));
  TableDef def = TARVIK_TRY(load_index_table(ctx, st.table));
  std::size_t column = TARVIK_TRY(index_column(def, st, "vector"));
  const std::string& column_name = def.columns[column].name;
  if (def.columns[column].type != DataType::Vector)
    return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "column \"" + column_name + "\" is not a vector"));
  IndexMethod method = TARVIK_TRY(hnsw_method(ctx, st));
  auto name = TARVIK_TRY(index_name(ctx, def, st, column_name));
  // The options were checked before this point, so a bad one is an error even when IF NOT EXISTS
  // would skip the build.
  if (!name) return created();

  IndexDef index;
  // The raised counter is part of the definition and is stored by the save at the end.
  index.id = def.next_index_id++;
  index.name = std::move(*name);
  index.columns = {column_name};
  index.method = method;
  HnswIndex graph = *HnswIndex::open(ctx.tx, def.id, index);
  graph.begin_bulk();
  // A row that yields no vector gets no graph entry.
  for (const auto& row : TARVIK_TRY(scan_table_rows(ctx.tx, def)))
    if (auto v = TARVIK_TRY(indexed_vector_of_row(def, index.columns, row.values))) TARVIK_TRY(graph.insert(row.key, *v));
  // Ends the bulk mode begun above, before the definition that lists the index is saved.
  TARVIK_TRY(graph.finish_bulk());
  def.indexes.push_back(std::move(index));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return created();
}

SqlResult<StatementResult> create_spatial_index(ExecContext& ctx, const sql::CreateIndex& st) {
  if (st.unique || st.where || !st.include.empty())
    return std::unexpected(unsupported("spatial indexes cannot be unique or partial, or have INCLUDE columns"));
  TableDef def = TARVIK_TRY(load_index_table(ctx, st.table));
  std::size_t column = TARVIK_TRY(index_column(def, st, "spatial"));
  const ColumnDef& col = def.columns[column];
  if (col.type != DataType::Geometry && col.type != DataType::Geography)
    return std::unexpected(
        SqlError::make(sqlstate::datatype_mismatch, "column \"" + col.name + "\" is not a geometry; GiST indexes here are spatial"));
  auto rows = TARVIK_TRY(scan_table_rows(ctx.tx, def));
  std::vector<std::string> columns{col.name};
  // One slot per row, empty where the row has no box, so that boxes[i] always belongs to rows[i]
  // in the second loop.
  std::vector<std::optional<BoxArray>> boxes;
  boxes.reserve(rows.size());
  // The rows are all read before their boxes are measured: the measuring looks at the
  // statement's interrupt as the read did.
  for (const auto& row : rows) {
    TARVIK_TRY(check_interrupt());
    boxes.push_back(TARVIK_TRY(indexed_geometry_bbox(def, columns, row.values)));
  }
  std::vector<BoxArray> present;
  for (const auto& b : boxes)
    if (b) present.push_back(*b);
  // The extent becomes part of the index method, so it must be known before the index is opened
  // and entries are made. It is worked out from the present boxes only.
  BoxArray extent = spatial_extent_for(col, present);
  auto name = TARVIK_TRY(index_name(ctx, def, st, col.name));
  if (!name) return created();

  IndexDef index;
  index.id = def.next_index_id++;
  index.name = std::move(*name);
  index.columns = std::move(columns);
  index.method = IndexMethod{IndexMethod::Kind::Spatial, Metric::L2, 0, 0, extent};
  SpatialIndex spatial = *SpatialIndex::open(ctx.tx, def.id, index);
  // Rows come in key order, their cells in any: the entries are sorted and put in one pass,
  // into the key range of the new index that nothing holds yet.
  std::vector<std::pair<std::string, std::string>> entries;
  // Exactly one entry is made for each present box.
  entries.reserve(present.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TARVIK_TRY(check_interrupt());
    if (boxes[i]) entries.push_back(spatial.entry(rows[i].key, *boxes[i]));
  }
  // put_data_sorted takes its entries in key order, and pairs compare by key first.
  std::sort(entries.begin(), entries.end());
  TARVIK_TRY(ctx.tx.put_data_sorted(entries));
  def.indexes.push_back(std::move(index));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return created();
}

}  // namespace tarvik::core::index
