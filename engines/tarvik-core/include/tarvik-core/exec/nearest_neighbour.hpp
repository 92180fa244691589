#pragma once

// Nearest-neighbour queries: SELECT ... FROM t [WHERE ...] ORDER BY column <op> constant LIMIT k
// read their candidate rows through an HNSW or spatial index of t instead of the whole table.
// The scan only replaces the row source: the executor still applies row-level security,
// WHERE, ORDER BY and LIMIT to what it returns, so results are ordered correctly and, through
// an HNSW graph, approximate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-values/vector.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

struct NearestNeighbourQuery {
  std::string column;             // as written; unquoted names lowered
  std::optional<Value> geometry;  // set for a spatial query
  std::vector<float> vector;      // empty for a spatial query
  std::uint64_t k = 0;            // LIMIT plus OFFSET
  Metric metric = Metric::L2;
};

// None unless the query has the shape above; never fails.
std::optional<NearestNeighbourQuery> detect_nearest_neighbour_query(ExecContext& ctx, const sql::Select& select,
                                                                    const sql::Query* order_limit);
// The first index of the table that can serve the query, by position in its index list.
std::optional<std::size_t> nearest_neighbour_index(const TableDef& def, const NearestNeighbourQuery& query);
// The candidate rows read through that index; none when the table has no suitable index.
SqlResult<std::optional<std::vector<KeyedRow>>> nearest_neighbour_scan(ExecContext& ctx, const TableDef& def,
                                                                       std::string_view scope_name,
                                                                       const sql::Expr* where,
                                                                       const NearestNeighbourQuery& query);
// The session's hnsw.ef_search; 40 when unset or unreadable.
std::uint64_t hnsw_ef_search_setting(const ExecContext& ctx);
// A recognised query is handed from its SELECT to the reader of its one FROM item on the
// statement's thread: the SELECT offers it just around its FROM read (and offers none after),
// and the table reader takes it, so that no other read ever sees it.
void offer_nearest_neighbour(const NearestNeighbourQuery* query);
const NearestNeighbourQuery* take_nearest_neighbour();
// The EXPLAIN line of the scan through the index at `position`.
std::string describe_nearest_neighbour_scan(const ExecContext& ctx, const TableDef& def, std::size_t position,
                                            const NearestNeighbourQuery& query);

}  // namespace tarvik::core
