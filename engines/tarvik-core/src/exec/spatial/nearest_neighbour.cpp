#include "tarvik-core/exec/nearest_neighbour.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvik-core/exec/geometry_box.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

constexpr std::uint64_t kDefaultEfSearch = 40;
constexpr std::uint64_t kMaxEf = 20000;

// A plain column or a two-part name whose second part is the column.
std::optional<std::string> operand_column_name(const sql::Expr& e) {
  auto* c = e.as<sql::ColumnRef>();
  if (!c || c->star || c->parts.empty() || c->parts.size() > 2) return std::nullopt;
  return ident_to_name(c->parts.back());
}

// A LIMIT or OFFSET as a non-negative integer; none for anything else.
std::optional<std::uint64_t> const_count_value(ExecContext& ctx, const sql::Expr& e) {
  auto v = eval_const_expr(ctx, e);
  if (!v || v->is_null()) return std::nullopt;
  auto n = v->cast(DataType::Int);
  if (!n || n->kind() != Value::Kind::Int || n->as_int() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n->as_int());
}

SqlResult<std::vector<KeyedRow>> hnsw_scan(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                           std::string_view scope_name, const sql::Expr* where,
                                           const NearestNeighbourQuery& q) {
  HnswIndex graph = *HnswIndex::open(ctx.tx, def.id, index);
  CompiledTable table = TARVIK_TRY(compile_table(ctx, def, scope_name));
  std::optional<Expr> condition;
  if (where) {
    CompileScope scope = statement_scope(ctx, table.scope);
    condition = TARVIK_TRY(compile_expr_ungrouped(scope, *where));
  }
  HnswMeta meta = TARVIK_TRY(graph.read_meta());
  std::uint64_t ef = std::max<std::uint64_t>({hnsw_ef_search_setting(ctx), q.k, 1});
  for (;;) {
    std::vector<KeyedRow> out;
    std::uint64_t matches = 0;
    // Once k rows qualify the farther ones are never among the k the executor keeps, and
    // their rows are not read.
    auto nearest = TARVIK_TRY(graph.search(q.vector, ef));
    // A search that runs out of nodes before it holds ef of them (or all of them) met nodes
    // no link leads to, as many equal vectors leave: then every node is measured.
    const bool every_node = nearest.size() < std::min<std::uint64_t>(ef, meta.count);
    if (every_node) nearest = TARVIK_TRY(graph.search_every_node(q.vector));
    // The graph measures in single precision, which can order near neighbours otherwise than
    // the operator that sorts the answer; reading stops at k rows, so they are read in the
    // operator's own order and are then the k nearest of what the search found.
    for (auto& found : nearest) {
      const HnswNode* node = TARVIK_TRY(graph.load_node(found.id));
      found.distance = node ? vector_distance(graph.metric(), node->vector, q.vector) : HUGE_VAL;
    }
    std::stable_sort(nearest.begin(), nearest.end(), hnsw_nearer);
    for (const auto& found : nearest) {
      if (matches >= q.k) break;
      const HnswNode* node = TARVIK_TRY(graph.load_node(found.id));
      if (!node) continue;
      auto row = TARVIK_TRY(read_row(ctx.tx, def.columns.size(), node->row_key));
      if (!row) continue;
      // Rows hidden from the caller or failing WHERE stay in the result for the executor to
      // drop, but only the ones it keeps count towards k.
      if (TARVIK_TRY(rls_row_visible(ctx, table, TableCommand::Select, *row)) &&
          (!condition || TARVIK_TRY(eval_condition(*condition, EvalInput{*row, ctx.params, {}}))))
        ++matches;
      out.push_back(KeyedRow{node->row_key, std::move(*row)});
    }
    if (every_node || ef > kMaxEf - 1 || ef >= meta.count || matches >= q.k) return out;
    ef = std::min(2 * ef, kMaxEf);
  }
}

SqlResult<std::vector<KeyedRow>> spatial_scan(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                              std::string_view scope_name, const sql::Expr* where,
                                              const NearestNeighbourQuery& q) {
  const auto& geo = geo_services();
  if (!geo.value_distance) return std::unexpected(SqlError::internal("spatial functions are not installed"));
  const std::uint64_t cap = std::max<std::uint64_t>(q.k, 1);
  auto query_box = TARVIK_TRY(geometry_box(*q.geometry));
  if (!query_box || std::isnan((*query_box)[0])) return std::vector<KeyedRow>{};
  const BoxArray& qb = *query_box;
  std::size_t column = TARVIK_TRY(def.column_index(index.columns.front()));
  const bool geography = def.columns[column].type == DataType::Geography;
  const BoxArray& extent = index.method.extent;
  const double side = std::max(extent[2] - extent[0], extent[3] - extent[1]);

  CompiledTable table = TARVIK_TRY(compile_table(ctx, def, scope_name));
  std::optional<Expr> condition;
  if (where) {
    CompileScope scope = statement_scope(ctx, table.scope);
    condition = TARVIK_TRY(compile_expr_ungrouped(scope, *where));
  }
  double radius = geography ? 100 : side / 1024;
  for (;;) {
    double mx = radius, my = radius;
    if (geography) {
      mx = lon_lat_widening(radius, std::min(std::max(std::fabs(qb[1]), std::fabs(qb[3])), 89.9));
      my = radius / kMetresPerDegree;
    }
    BoxArray search{std::min(qb[0], qb[2]) - mx, std::min(qb[1], qb[3]) - my, std::max(qb[0], qb[2]) + mx,
                    std::max(qb[1], qb[3]) + my};
    if (geography) wrap_lon_lat_search_box(search);
    auto rows = TARVIK_TRY(spatial_index_scan(ctx.tx, def.columns.size(), def.id, index, search));
    std::uint64_t count = 0;
    for (const auto& r : rows) {
      if (r.values[column].is_null()) continue;
      Value d = TARVIK_TRY(geo.value_distance(r.values[column], *q.geometry));
      if (d.kind() != Value::Kind::Float || !(d.as_float() <= radius)) continue;
      // Like the HNSW scan, only rows the caller sees and WHERE keeps count towards k, so
      // that a filter never leaves the query short of rows that qualify.
      if (!TARVIK_TRY(rls_row_visible(ctx, table, TableCommand::Select, r.values))) continue;
      if (condition && !TARVIK_TRY(eval_condition(*condition, EvalInput{r.values, ctx.params, {}}))) continue;
      ++count;
    }
    if (count >= cap) return rows;
    // An extent too large for doubles (a coordinate near the largest double) is read back as
    // NaN or infinity, and so is the radius taken from it: it cannot grow past the bound, so
    // such a radius ends the search as well.
    if (!std::isfinite(radius) || !(radius <= (geography ? 20100000 : 2 * side))) {
      // Rows beyond any widening of the extent (written after the index was made, or too few
      // to reach k near the query) are still the table's: the last round takes every entry.
      const double inf = std::numeric_limits<double>::infinity();
      return spatial_index_scan(ctx.tx, def.columns.size(), def.id, index, BoxArray{-inf, -inf, inf, inf});
    }
    radius *= 4;
  }
}

}  // namespace

std::optional<NearestNeighbourQuery> detect_nearest_neighbour_query(ExecContext& ctx, const sql::Select& select,
                                                                    const sql::Query* order_limit) {
  // The ORDER BY is looked at first: it rules out almost every query at no cost.
  if (!order_limit || order_limit->order_by.empty() || order_limit->with_ties) return std::nullopt;
  const sql::OrderByItem& first = order_limit->order_by.front();
  if (first.descending()) return std::nullopt;
  auto* op = first.expr->as<sql::BinaryOp>();
  if (!op) return std::nullopt;
  auto metric = metric_of_operator(op->op);
  if (!metric) return std::nullopt;
  if (select.from.size() != 1 || !std::holds_alternative<sql::TableName>(select.from[0].node)) return std::nullopt;
  if (select.distinct != sql::Select::Distinct::None || !select.group_by.empty() || select.having) return std::nullopt;
  for (const auto& item : select.items)
    if (expr_has_aggregate(item.expr)) return std::nullopt;
  auto left = operand_column_name(*op->left), right = operand_column_name(*op->right);
  if (left.has_value() == right.has_value()) return std::nullopt;
  const sql::Expr& constant = left ? *op->right : *op->left;
  auto value = eval_const_expr(ctx, constant);
  if (!value) return std::nullopt;

  NearestNeighbourQuery q;
  q.column = left ? *left : *right;
  q.metric = *metric;
  if (*metric == Metric::L2 && value->kind() != Value::Kind::Vector) {
    // Whatever reads as a geometry makes a spatial query, an empty one included.
    if (geometry_box(*value)) q.geometry = *value;
  }
  if (!q.geometry) {
    auto v = value->to_vector();
    if (!v) return std::nullopt;
    q.vector = std::move(*v);
  }
  if (!order_limit->limit) return std::nullopt;
  auto n = const_count_value(ctx, *order_limit->limit);
  if (!n) return std::nullopt;
  std::uint64_t m = 0;
  if (order_limit->offset) {
    auto o = const_count_value(ctx, *order_limit->offset);
    if (!o) return std::nullopt;
    m = *o;
  }
  q.k = *n > UINT64_MAX - m ? UINT64_MAX : *n + m;
  return q;
}

std::optional<std::size_t> nearest_neighbour_index(const TableDef& def, const NearestNeighbourQuery& q) {
  for (std::size_t i = 0; i < def.indexes.size(); ++i) {
    const IndexDef& index = def.indexes[i];
    if (index.columns.empty() || index.columns.front() != q.column) continue;
    if (q.geometry ? index.method.kind == IndexMethod::Kind::Spatial
                   : index.method.kind == IndexMethod::Kind::Hnsw && index.method.metric == q.metric)
      return i;
  }
  return std::nullopt;
}

SqlResult<std::optional<std::vector<KeyedRow>>> nearest_neighbour_scan(ExecContext& ctx, const TableDef& def,
                                                                       std::string_view scope_name,
                                                                       const sql::Expr* where,
                                                                       const NearestNeighbourQuery& q) {
  auto position = nearest_neighbour_index(def, q);
  if (!position) return std::optional<std::vector<KeyedRow>>{};
  const IndexDef& index = def.indexes[*position];
  if (q.geometry) return std::optional<std::vector<KeyedRow>>{TARVIK_TRY(spatial_scan(ctx, def, index, scope_name, where, q))};
  return std::optional<std::vector<KeyedRow>>{TARVIK_TRY(hnsw_scan(ctx, def, index, scope_name, where, q))};
}

namespace {
thread_local const NearestNeighbourQuery* offered = nullptr;
}

void offer_nearest_neighbour(const NearestNeighbourQuery* query) { offered = query; }
const NearestNeighbourQuery* take_nearest_neighbour() { return std::exchange(offered, nullptr); }

std::uint64_t hnsw_ef_search_setting(const ExecContext& ctx) {
  std::string text;
  {
    std::lock_guard lock(ctx.principal.session->mutex);
    auto it = ctx.principal.session->values.find("hnsw.ef_search");
    if (it == ctx.principal.session->values.end()) return kDefaultEfSearch;
    text = it->second;
  }
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultEfSearch;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultEfSearch;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return kDefaultEfSearch;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string describe_nearest_neighbour_scan(const ExecContext& ctx, const TableDef& def, std::size_t position,
                                            const NearestNeighbourQuery& q) {
  const IndexDef& index = def.indexes[position];
  if (q.geometry)
    return "Spatial index nearest-neighbour scan on " + def.name + " using " + index.name + " (nearest " +
           std::to_string(q.k) + ")";
  return "HNSW index scan on " + def.name + " using " + index.name + " (" + std::string(operator_class_of(q.metric)) +
         ", nearest " + std::to_string(q.k) + ", ef_search " + std::to_string(hnsw_ef_search_setting(ctx)) + ")";
}

}  // namespace tarvik::core
